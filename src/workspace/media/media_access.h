#pragma once
// The gate between the web view and the media files of a game project. The
// front end names a project-relative path; this code decides whether that
// file may be shown, opens it without following a link on the way or at the
// file, checks the opened file itself (a regular file, one hard link, inside
// the project, within its kind's size cap) and answers the open file or a
// refusal with a reason code and a sentence:
//
//   auto opened = open_media_file(root, "art/hero.png", kAllMediaKinds);
//   if (!opened) return wire_of(opened.error());
//   read_from(opened->fd.get());
//
// Everything here blocks; run it on a blocking thread.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/project_files/project_path.h"
#include "util/json/record.h"
#include "util/unique_fd.h"

namespace qb::workspace {

enum class MediaKind { Image, Audio, Video };

inline constexpr std::array<MediaKind, 3> kAllMediaKinds = {MediaKind::Image, MediaKind::Audio,
                                                            MediaKind::Video};

// "image", "audio", "video".
std::string_view media_kind_name(MediaKind kind);
// The kind of the file's extension (ASCII case ignored); none for a name
// without one, a name that only starts with a dot, or an extension not listed.
std::optional<MediaKind> media_kind_of(std::string_view rel);
// The largest size in bytes a file of the kind may have.
std::uint64_t media_size_cap(MediaKind kind);
// True when a folder or file name of the path may hold a credential (or is
// not valid UTF-8).
bool is_credential_path(std::string_view rel);

// The audio read's cap: a longer take has no waveform and no byte string.
inline constexpr std::uint64_t kAudioReadCap = 16777216;

enum class MediaRefusalKind {
  Link,
  DeniedName,
  Extension,
  HardLink,
  TooLarge,
  Outside,
  Missing,
  NotAFile,
  Unreadable,
  TooLargeToDraw,
  InvalidKey,
  InvalidPeaks,
  WriteFailed,
  DecodeLimit,
  DecodeFailed,
};

struct MediaRefusal {
  MediaRefusalKind kind = MediaRefusalKind::Unreadable;
  std::string path;        // the project-relative path the refusal is about
  std::uint64_t size = 0;  // TooLarge: the size found

  friend bool operator==(const MediaRefusal&, const MediaRefusal&) = default;
};

struct MediaRefusalWire {
  std::string reason;
  std::string sentence;

  friend bool operator==(const MediaRefusalWire&, const MediaRefusalWire&) = default;
};
QB_JSON_RECORD(MediaRefusalWire, field("reason", &MediaRefusalWire::reason),
               field("sentence", &MediaRefusalWire::sentence))

std::string_view reason_of(MediaRefusalKind kind);
MediaRefusalWire wire_of(const MediaRefusal& refusal);

// A file opened after every check, and what identifies it on the disk.
struct OpenedFile {
  UniqueFd fd;
  std::string final_path;  // the path the system reports for the open descriptor
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

struct OpenedMedia {
  OpenedFile file;
  MediaKind kind = MediaKind::Image;
};

using MediaOpen = std::expected<OpenedMedia, MediaRefusal>;

// Opens the file `rel` of the project when its kind is one of `allowed`; the
// checks run in a fixed order and the first failure decides.
MediaOpen open_media_file(const std::filesystem::path& root, std::string_view rel,
                          std::span<const MediaKind> allowed);
MediaOpen open_media_file_of_kind(const std::filesystem::path& root, std::string_view rel,
                                  MediaKind kind);

// Opens `rel` below the canonical root without following a link and checks
// the opened descriptor: a regular file with one hard link whose final path
// lies inside the root. Refusals: link, hard link, not a file, missing,
// outside, unreadable.
std::expected<OpenedFile, MediaRefusal> open_file_no_link(
    const project_files::ResolvedFolder& root_folder, std::string_view rel);

// Reads at most `cap` + 1 bytes from the descriptor; the errno on failure.
std::expected<std::string, int> read_fd_capped(int fd, std::uint64_t cap);

// The whole audio file (at most 16 MiB), read from the descriptor the checks opened.
std::expected<std::string, MediaRefusal> read_audio_file(const std::filesystem::path& root,
                                                         std::string_view rel);
// The 32-byte SHA-256 of the audio bytes followed by the bytes themselves.
std::expected<std::string, MediaRefusal> audio_bytes_with_digest(const std::filesystem::path& root,
                                                                 std::string_view rel);

}  // namespace qb::workspace
