#pragma once
// Pictures that go with a prompt to an agent program that reads files: each
// image is checked (base64, 5 MiB, a PNG/JPEG/GIF/WebP signature matching the
// type it claims), written under the data folder's "images/<folder>" and
// mentioned in the prompt as "@<path>". Also the small text checks of
// role-turn admission.
//
//   ASSIGN_OR_RETURN(SavedPrompt saved, save_prompt_images(text, attachments, new_uuid_v4()));
//   ... run the turn with saved.prompt, then remove saved.files ...

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command/image_attachments.h"
#include "util/error.h"

namespace qb::agents {

inline constexpr std::size_t kPromptImageCap = 5242880;

struct ImageKind {
  std::string_view extension;   // "png"
  std::string_view media_type;  // "image/png"
};

// The kind the bytes' signature names (PNG, JPEG, GIF, WebP, tested in that order).
std::optional<ImageKind> sniff_image_kind(std::string_view bytes);

// Standard alphabet, padded; the error names what is wrong.
Result<std::string> decode_base64(std::string_view text);

struct TextAttachment {
  std::string text;
};
using PromptAttachment = std::variant<TextAttachment, ImageAttachmentPayload>;

struct SavedPrompt {
  std::string prompt;
  std::vector<std::filesystem::path> files;
};

// "<data folder>/images".
Result<std::filesystem::path> prompt_images_root();

// The text and the attachments joined with one space, each image as "@<path>"
// of the file written for it. An error leaves the files already written.
Result<SavedPrompt> save_prompt_images(std::string_view text,
                                       const std::vector<PromptAttachment>& attachments,
                                       std::string_view folder_name);
Result<SavedPrompt> save_prompt_images_in(const std::filesystem::path& folder,
                                          std::string_view text,
                                          const std::vector<PromptAttachment>& attachments);

// Deletes the files a turn wrote for its prompt, only inside the images root,
// then the folders they leave empty; each problem as one line:
// "refusing to delete <path> (resolved <resolved>) — outside <root>",
// "<path> already missing: <error>", "remove <path> failed: <error>".
std::vector<std::string> cleanup_prompt_images(const std::vector<std::filesystem::path>& files);
// The same under a given root, or the root's own failure.
std::vector<std::string> cleanup_prompt_images_in(const Result<std::filesystem::path>& root,
                                                  const std::vector<std::filesystem::path>& files);

// Whether the text asks for a project without frameworks or build tooling.
bool asks_for_no_build(std::optional<std::string_view> text);

// 1 to 48 of a-z, 0-9 and "-", not starting with "-".
bool is_slug_id(std::string_view text);

struct DoneRecordCandidate {
  std::string id;
  std::string second;
  std::string status;
  std::filesystem::path path;
};
struct DoneRecord {
  std::string id;
  std::string second;
  std::filesystem::path path;
};
// The first record whose status is exactly "done" (and whose id is the key, when given).
std::optional<DoneRecord> first_done_record(const std::vector<DoneRecordCandidate>& records,
                                            std::optional<std::string_view> key);

}  // namespace qb::agents
