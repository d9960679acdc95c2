/*
 * Turns the attachments of a prompt into files on disk and a single prompt string, and later
 * removes those files again. Each image passes through base64 decoding, the size cap, signature
 * sniffing and a comparison with its claimed type before anything is written for it. The paths
 * returned with the prompt are what cleanup expects after the turn; it resolves them afresh and
 * deletes only below the images root. The remaining functions are independent checks on text, ids
 * and records that share no state with the image code.
 */
#include "agents/input/prompt_images.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "platform/data_dirs.h"
#include "util/uuid.h"

namespace qb::agents {

namespace fs = std::filesystem;

namespace {

// Gives -1 for anything outside the alphabet, including "=" and whitespace; padding is the
// caller's business.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Letters and digits in lower case, each run followed by one space, after one space.
std::string normalise_words(std::string_view text) {
  std::string out = " ";
  bool in_run = false;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    // Moves i past one code point and yields a negative value for malformed UTF-8, which then acts
    // as a separator like punctuation does.
    U8_NEXT(text.data(), i, length, c);
    if (c >= 0 && (u_isalpha(c) || u_isdigit(c))) {
      UChar32 lower = u_tolower(c);
      char buffer[4];
      std::int32_t n = 0;
      UBool failed = false;
      U8_APPEND(buffer, n, 4, lower, failed);
      if (!failed) out.append(buffer, static_cast<std::size_t>(n));
      in_run = true;
    } else if (in_run) {
      // The space is written only on leaving a run, so any stretch of separators collapses to one:
      // "No-build,  step" becomes " no build step ".
      out.push_back(' ');
      in_run = false;
    }
  }
  // A text that ends in a word needs its closing space too, or a phrase at the very end would not
  // match.
  if (in_run) out.push_back(' ');
  return out;
}

// Written without punctuation because the searched text loses its own: "framework free" also finds
// "framework-free", and "no package json" finds "No package.json".
constexpr std::array<std::string_view, 26> kNoBuildPhrases = {"no frameworks",
                                                              "no framework",
                                                              "without frameworks",
                                                              "without a framework",
                                                              "no build step",
                                                              "no build steps",
                                                              "without a build step",
                                                              "without build steps",
                                                              "no build process",
                                                              "no build tools",
                                                              "no bundler",
                                                              "no bundlers",
                                                              "without a bundler",
                                                              "no npm",
                                                              "no node modules",
                                                              "no package json",
                                                              "vanilla js",
                                                              "vanilla javascript",
                                                              "no javascript frameworks",
                                                              "no react",
                                                              "no tailwind",
                                                              "framework free",
                                                              "frameworks free",
                                                              "build free",
                                                              "no build tooling",
                                                              "without build tooling"};

}  // namespace

std::optional<ImageKind> sniff_image_kind(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)))
    return ImageKind{"png", "image/png"};
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageKind{"jpg", "image/jpeg"};
  // The shared prefix of both GIF versions, GIF87a and GIF89a.
  if (bytes.starts_with("GIF8")) return ImageKind{"gif", "image/gif"};
  // RIFF is a container for several formats, so the form type at offset 8 decides; bytes 4 to 7
  // hold a size and are skipped. The length test comes first because substr throws when its start
  // lies past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
    return ImageKind{"webp", "image/webp"};
  return std::nullopt;
}

// Turns each four characters into up to three bytes: "TWFu" gives "Man" and "TWE=" gives "Ma".
// Empty text gives an empty result. Line breaks and missing padding are errors, not skipped.
Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail(ErrorKind::InvalidInput, fmt::format("invalid length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // Padding is accepted only as the third or fourth character of the final group; anywhere
      // else "=" falls through and is reported as an invalid byte.
      if (c == '=' && last && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      // Once padding has begun no symbol may follow, so "TQ=A" is refused at its last character.
      values[k] = padding > 0 ? -1 : base64_value(c);
      if (values[k] < 0)
        return fail(ErrorKind::InvalidInput,
                    fmt::format("invalid byte {}, offset {}", static_cast<int>(c), i + k));
    }
    const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                                (static_cast<std::uint32_t>(values[1]) << 12) |
                                (static_cast<std::uint32_t>(values[2]) << 6) |
                                static_cast<std::uint32_t>(values[3]);
    // Bits that padding cuts off must be zero, so that each byte string has a single encoding.
    // "TWE=" makes the group 0x4D6100 and passes; "TWF=" makes 0x4D6140 and is refused, with the
    // offset pointing at the "F".
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
      return fail(ErrorKind::InvalidInput,
                  fmt::format("invalid last symbol {}, offset {}",
                              static_cast<int>(text[i + 3 - static_cast<std::size_t>(padding)]),
                              i + 3 - static_cast<std::size_t>(padding)));
    // A group yields three bytes less one for each padding character, highest byte first.
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

// Only builds the path; the folder is created when the first image is written.
Result<fs::path> prompt_images_root() {
  ASSIGN_OR_RETURN(fs::path data, platform::local_data_dir());
  return data / "images";
}

// The forbidden set is given an explicit length of 3 so that the NUL byte belongs to it; a plain
// literal would end before it.
Result<SavedPrompt> save_prompt_images(std::string_view text,
                                       const std::vector<PromptAttachment>& attachments,
                                       std::string_view folder_name) {
  // The name can come from a message's session id: it must stay one folder
  // under the images root.
  if (folder_name.empty() || folder_name == "." || folder_name == ".." ||
      folder_name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return fail(ErrorKind::InvalidInput,
                fmt::format("image folder name {:?} is not a single folder name", folder_name));
  ASSIGN_OR_RETURN(fs::path root, prompt_images_root());
  return save_prompt_images_in(root / std::string(folder_name), text, attachments);
}

// Works through the attachments in order and stops at the first bad one. Texts and image mentions
// keep that order, so "hi" with one PNG becomes "hi @<folder>/<uuid>.png".
Result<SavedPrompt> save_prompt_images_in(const fs::path& folder, std::string_view text,
                                          const std::vector<PromptAttachment>& attachments) {
  std::vector<std::string> parts;
  SavedPrompt saved;
  if (!text.empty()) parts.emplace_back(text);
  for (const auto& attachment : attachments) {
    if (const auto* plain = std::get_if<TextAttachment>(&attachment)) {
      // Empty texts are left out, so the join below adds no doubled spaces.
      if (!plain->text.empty()) parts.push_back(plain->text);
      continue;
    }
    const auto& image = std::get<ImageAttachmentPayload>(attachment);
    auto bytes = decode_base64(image.data);
    if (!bytes)
      return fail(ErrorKind::InvalidInput, "base64 decode failed: " + bytes.error().message());
    // The cap applies to the decoded bytes, not to the longer base64 text; an image of exactly the
    // cap is accepted.
    if (bytes->size() > kPromptImageCap)
      return fail(ErrorKind::InvalidInput, fmt::format("image too large: {} bytes (cap {} bytes)",
                                                       bytes->size(), kPromptImageCap));
    auto kind = sniff_image_kind(*bytes);
    if (!kind)
      return fail(ErrorKind::InvalidInput,
                  "image bytes do not match a known PNG/JPEG/GIF/WebP signature");
    // The claim must equal the sniffed type exactly: "image/jpg" is refused for a JPEG, whose type
    // here is "image/jpeg".
    if (image.media_type != kind->media_type)
      return fail(ErrorKind::InvalidInput,
                  fmt::format("magic-byte mismatch: claimed {} but bytes are {}", image.media_type,
                              kind->media_type));
    std::error_code ec;
    // Done per image, so a prompt of text alone leaves no folder behind. A folder that already
    // exists is not an error.
    fs::create_directories(folder, ec);
    if (ec)
      return fail(ErrorKind::Io,
                  fmt::format("create image dir {}: {}", folder.string(), ec.message()));
    // A fresh UUID keeps two images of one prompt apart, and the extension follows the sniffed
    // bytes, so nothing the sender wrote enters the file name.
    const fs::path file = folder / (new_uuid_v4() + "." + std::string(kind->extension));
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      if (out) out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
      // The flush brings out write errors while they can still be reported; the destructor would
      // swallow them. A failed open is caught by the same test.
      if (!out || !out.flush())
        return fail(ErrorKind::Io, fmt::format("write image {}: {}", file.string(),
                                               std::system_category().message(errno)));
    }
    parts.push_back("@" + file.string());
    saved.files.push_back(file);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) saved.prompt.push_back(' ');
    saved.prompt += parts[i];
  }
  return saved;
}

namespace {

// The canonical form; for a path that does not exist, that of its nearest
// existing ancestor with the rest appended (and "." and ".." folded); the
// path itself when nothing resolves.
fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path : out;
}

// Compares whole path components, so "/data/images2/x" does not count as inside "/data/images".
// Both paths must be resolved first, because ".." and symbolic links are not interpreted here.
bool lies_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  // Something must remain after the root's components; the root itself is therefore not inside.
  return p != path.end();
}

}  // namespace

std::vector<std::string> cleanup_prompt_images(const std::vector<fs::path>& files) {
  // With nothing to delete, a root that cannot be found is not reported as a problem.
  if (files.empty()) return {};
  return cleanup_prompt_images_in(prompt_images_root(), files);
}

// One bad file does not stop the rest: each problem adds a line and the loop goes on. An empty
// result means that every listed file was removed.
std::vector<std::string> cleanup_prompt_images_in(const Result<fs::path>& root,
                                                  const std::vector<fs::path>& files) {
  std::vector<std::string> problems;
  if (files.empty()) return problems;
  // Without a root no file can be shown to lie inside it, so none is deleted.
  if (!root) {
    problems.push_back("cannot resolve quillbark images root for cleanup: " +
                       std::string(root.error().message()));
    return problems;
  }
  const fs::path resolved_root = resolved_path(*root);
  std::vector<fs::path> parents;
  for (const auto& file : files) {
    // Resolving both sides compares real locations: a link inside the images folder that leads
    // elsewhere is refused.
    const fs::path resolved = resolved_path(file);
    if (!lies_inside(resolved, resolved_root)) {
      problems.push_back("refusing to delete " + file.string() + " (resolved " + resolved.string() +
                         ") — outside " + resolved_root.string());
      continue;
    }
    // Noted before the removal, so the folder of a file that is already gone is still tidied up.
    if (std::ranges::find(parents, resolved.parent_path()) == parents.end())
      parents.push_back(resolved.parent_path());
    std::error_code ec;
    if (fs::remove(resolved, ec)) continue;
    // remove returns false without an error when the file was not there; giving that case an error
    // code sends it to the "already missing" line.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec == std::errc::no_such_file_or_directory)
      problems.push_back(file.string() + " already missing: " + ec.message());
    else
      problems.push_back("remove " + file.string() + " failed: " + ec.message());
  }
  for (const auto& parent : parents) {
    // A file directly under the root must not take the root with it, even when it was the last
    // one.
    if (parent == resolved_root) continue;
    // A failure here, such as a folder that still holds other files, is ignored and adds no
    // problem line.
    std::error_code ec;
    fs::remove(parent, ec);  // only an empty folder goes
  }
  return problems;
}

bool asks_for_no_build(std::optional<std::string_view> text) {
  if (!text) return false;
  const std::string normal = normalise_words(*text);
  for (auto phrase : kNoBuildPhrases)
    if (normal.find(normalise_words(phrase)) != std::string::npos) return true;
  return false;
}

// Upper case and non-ASCII bytes are refused; a trailing or doubled "-" is allowed.
bool is_slug_id(std::string_view text) {
  if (text.empty() || text.size() > 48 || text.front() == '-') return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The order of the list decides between several matches, and without a key any id will do. The
// result holds copies, so it may outlive the list.
std::optional<DoneRecord> first_done_record(const std::vector<DoneRecordCandidate>& records,
                                            std::optional<std::string_view> key) {
  for (const auto& r : records) {
    if (r.status != "done") continue;
    if (key && r.id != *key) continue;
    return DoneRecord{r.id, r.second, r.path};
  }
  return std::nullopt;
}

}  // namespace qb::agents
