/*
 * Decides whether a project-relative path may be shown as media, then opens the file and judges
 * the open descriptor rather than the name. open_media_file runs the cheap checks on the text
 * first (path shape, credential names, extension) and hands over to open_file_no_link, which opens
 * the file and inspects what was really opened. The audio readers build on that and read from the
 * same descriptor, so the bytes come from the file that passed. A failure travels as a
 * MediaRefusal until wire_of turns it into a code and a sentence. No state is kept between calls.
 */
#include "workspace/media/media_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "core/project_files/no_follow_open.h"
#include "util/hashed_copy.h"
#include "util/text.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay as they are and the result
// does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Judges one path component, not a whole path. The .env test is a prefix and .pem and .key are
// suffixes, so ".env.local" and "Site.KEY" both match, while the listed names must match in full:
// "auth.json" does, "my-auth.json" does not. A name that is not valid UTF-8 counts as a match,
// because it cannot be compared reliably.
bool is_credential_name(std::string_view name) {
  if (!is_valid_utf8(name)) return true;
  const std::string lower = ascii_lower(name);
  if (lower.starts_with(".env") || lower.ends_with(".pem") || lower.ends_with(".key")) return true;
  static constexpr std::array<std::string_view, 6> kNames = {
      ".credentials.json", "auth.json", "oauth_creds.json", "google_accounts.json", ".git", ".ssh"};
  return std::ranges::find(kNames, lower) != kNames.end();
}

MediaRefusal refuse(MediaRefusalKind kind, std::string_view path, std::uint64_t size = 0) {
  return MediaRefusal{kind, std::string(path), size};
}

// The final path of a descriptor as the system reports it.
std::optional<std::string> final_path_of(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long path without an error and adds no terminator, so a result that fills the
  // buffer may be incomplete and is dropped. The longest path accepted is 4095 bytes.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Compares component by component, because a plain string prefix would let "/a/game2/x" pass for
// the root "/a/game". Here "game2" differs from "game" and the answer is false. A path equal to
// the root counts as under it.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::string_view media_kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image: return "image";
    case MediaKind::Audio: return "audio";
    case MediaKind::Video: return "video";
  }
  return "image";
}

// Only the last component and its last dot count: "art/hero.PNG" gives "png" and Image,
// "hero.png.txt" gives "txt" and none. Both slash styles split the path, as in is_credential_path.
std::optional<MediaKind> media_kind_of(std::string_view rel) {
  const auto slash = rel.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext_raw = name.substr(dot + 1);
  if (!is_valid_utf8(ext_raw)) return std::nullopt;
  const std::string ext = ascii_lower(ext_raw);
  if (ext == "png" || ext == "webp" || ext == "jpg" || ext == "jpeg" || ext == "gif")
    return MediaKind::Image;
  if (ext == "wav" || ext == "mp3" || ext == "ogg" || ext == "m4a") return MediaKind::Audio;
  if (ext == "mp4" || ext == "webm") return MediaKind::Video;
  return std::nullopt;
}

// The caps are 25 MiB for images, 200 MiB for audio and 2 GiB for video. A value outside the enum
// gets 0, which refuses every file that is not empty.
std::uint64_t media_size_cap(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image: return 26214400;
    case MediaKind::Audio: return 209715200;
    case MediaKind::Video: return 2147483648;
  }
  return 0;
}

// Tests each component, so a folder can condemn what lies in it: "conf/.ssh/notes.png" is refused
// for ".ssh". Empty parts, as left by a doubled or trailing slash, and the dot parts are skipped;
// an empty path is therefore no match.
bool is_credential_path(std::string_view rel) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto end = rel.find_first_of("/\\", start);
    const std::string_view part =
        rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty() && part != "." && part != ".." && is_credential_name(part)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// The codes go into the answer through wire_of and into the decision trace from the media
// commands, so changing one changes both.
std::string_view reason_of(MediaRefusalKind kind) {
  switch (kind) {
    case MediaRefusalKind::Link: return "link";
    case MediaRefusalKind::DeniedName: return "denied-name";
    case MediaRefusalKind::Extension: return "extension";
    case MediaRefusalKind::HardLink: return "hard-link";
    case MediaRefusalKind::TooLarge: return "too-large";
    case MediaRefusalKind::Outside: return "outside";
    case MediaRefusalKind::Missing: return "missing";
    case MediaRefusalKind::NotAFile: return "not-a-file";
    case MediaRefusalKind::Unreadable: return "unreadable";
    case MediaRefusalKind::TooLargeToDraw: return "too-large-to-draw";
    case MediaRefusalKind::InvalidKey: return "invalid-key";
    case MediaRefusalKind::InvalidPeaks: return "invalid-peaks";
    case MediaRefusalKind::WriteFailed: return "write-failed";
    case MediaRefusalKind::DecodeLimit: return "decode-limit";
    case MediaRefusalKind::DecodeFailed: return "decode-failed";
  }
  return "unreadable";
}

// Kinds about size, cache or decoding leave the path out of their sentence, which is why callers
// may pass an empty path for them. The size in the refusal is not sent.
MediaRefusalWire wire_of(const MediaRefusal& r) {
  const std::string& p = r.path;
  std::string sentence;
  switch (r.kind) {
    case MediaRefusalKind::Link:
      sentence = p + " is a link or a junction, so Quillbark does not open it.";
      break;
    case MediaRefusalKind::DeniedName:
      sentence = p + " may hold a credential, so Quillbark does not open it.";
      break;
    case MediaRefusalKind::Extension: sentence = p + " is not a media file Quillbark can show."; break;
    case MediaRefusalKind::HardLink:
      sentence = p + " has more than one hard link, so Quillbark does not open it.";
      break;
    case MediaRefusalKind::TooLarge: sentence = "This file is too large to show here."; break;
    case MediaRefusalKind::Outside: sentence = p + " is not a plain path inside the project."; break;
    case MediaRefusalKind::Missing: sentence = p + " does not exist."; break;
    case MediaRefusalKind::NotAFile: sentence = p + " is not a file."; break;
    case MediaRefusalKind::Unreadable: sentence = "Quillbark could not open " + p + "."; break;
    case MediaRefusalKind::TooLargeToDraw:
      sentence = "This take is too large to draw its waveform.";
      break;
    case MediaRefusalKind::InvalidKey: sentence = "The cache key is not valid."; break;
    case MediaRefusalKind::InvalidPeaks:
      sentence = "The waveform data is not valid, so it was not saved.";
      break;
    case MediaRefusalKind::WriteFailed: sentence = "Quillbark could not save the waveform."; break;
    case MediaRefusalKind::DecodeLimit:
      sentence = "This image is too large to make a thumbnail.";
      break;
    case MediaRefusalKind::DecodeFailed:
      sentence = "Quillbark could not read this image to make a thumbnail.";
      break;
  }
  return MediaRefusalWire{std::string(reason_of(r.kind)), std::move(sentence)};
}

std::expected<OpenedFile, MediaRefusal> open_file_no_link(const pf::ResolvedFolder& root_folder,
                                                          std::string_view rel) {
  auto opened = pf::open_project_file_no_follow(root_folder, rel);
  if (!opened) {
    const auto& e = opened.error();
    switch (e.kind) {
      // Names the path the error reports, which need not be the whole of rel, so that the sentence
      // points at the link itself.
      case pf::ProjectPathErrorKind::Link: return std::unexpected(refuse(MediaRefusalKind::Link, e.rel));
      case pf::ProjectPathErrorKind::NotRegular:
        return std::unexpected(refuse(MediaRefusalKind::NotAFile, rel));
      case pf::ProjectPathErrorKind::Outside:
      case pf::ProjectPathErrorKind::Invalid:
        return std::unexpected(refuse(MediaRefusalKind::Outside, rel));
      case pf::ProjectPathErrorKind::Root:
        return std::unexpected(refuse(MediaRefusalKind::Missing, rel));
      default: return std::unexpected(refuse(MediaRefusalKind::Unreadable, rel));
    }
  }
  // An open without an error can still hold no file; that is how a missing file arrives here.
  if (!*opened) return std::unexpected(refuse(MediaRefusalKind::Missing, rel));
  OpenedFile file;
  file.fd = std::move((*opened)->fd);
  struct stat st {};
  // The checks from here on ask the descriptor, not the path, so replacing the name on the disk
  // after the open cannot change what is being judged.
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(refuse(MediaRefusalKind::Unreadable, rel));
  if (S_ISLNK(st.st_mode)) return std::unexpected(refuse(MediaRefusalKind::Link, rel));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refuse(MediaRefusalKind::NotAFile, rel));
  // Another hard link would mean the same content also has a name elsewhere, possibly outside the
  // project, which no path check can see. A file unlinked since the open has a count of 0 and is
  // refused here too.
  if (st.st_nlink != 1) return std::unexpected(refuse(MediaRefusalKind::HardLink, rel));
  // The root is resolved again after the open, so that the descriptor's path is compared with
  // where the root is now and not with where it was before.
  auto again = pf::canonical_project_root(root_folder.root);
  if (!again) return std::unexpected(refuse(MediaRefusalKind::Missing, rel));
  auto final_path = final_path_of(file.fd.get());
  if (!final_path) return std::unexpected(refuse(MediaRefusalKind::Unreadable, rel));
  if (!lies_under(*final_path, again->canonical_root))
    return std::unexpected(refuse(MediaRefusalKind::Outside, rel));
  file.final_path = std::move(*final_path);
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return file;
}

// The order decides which reason the user sees: path shape, credential name, extension, the opened
// file, then size. Nothing is opened until the name has passed, so a denied name is refused
// whether or not the file exists.
MediaOpen open_media_file(const std::filesystem::path& root, std::string_view rel,
                          std::span<const MediaKind> allowed) {
  auto root_folder = pf::canonical_project_root(root);
  if (!root_folder) return std::unexpected(refuse(MediaRefusalKind::Missing, rel));
  // The checks of the way: plain text, no link on the folders, inside the root.
  auto joined = pf::resolve_child(*root_folder, rel);
  if (!joined) {
    const auto& e = joined.error();
    switch (e.kind) {
      case pf::ProjectPathErrorKind::Link:
        return std::unexpected(refuse(MediaRefusalKind::Link, e.rel));
      case pf::ProjectPathErrorKind::Invalid:
        return std::unexpected(refuse(
            is_credential_path(rel) ? MediaRefusalKind::DeniedName : MediaRefusalKind::Outside, rel));
      case pf::ProjectPathErrorKind::Outside:
        return std::unexpected(refuse(MediaRefusalKind::Outside, rel));
      case pf::ProjectPathErrorKind::Root:
        return std::unexpected(refuse(MediaRefusalKind::Missing, rel));
      // Going on lets the name checks answer first: "gone/.env" is refused as a denied name, and
      // "gone/a.png" reaches the open.
      case pf::ProjectPathErrorKind::MissingFolder:
        break;  // the file's own check answers "missing"
      default: return std::unexpected(refuse(MediaRefusalKind::Unreadable, rel));
    }
  }
  if (is_credential_path(rel)) return std::unexpected(refuse(MediaRefusalKind::DeniedName, rel));
  const auto kind = media_kind_of(rel);
  if (!kind || std::ranges::find(allowed, *kind) == allowed.end())
    return std::unexpected(refuse(MediaRefusalKind::Extension, rel));
  auto file = open_file_no_link(*root_folder, rel);
  if (!file) return std::unexpected(std::move(file).error());
  // A file of exactly the cap passes; an image of 26214401 bytes is the first one refused.
  if (file->size > media_size_cap(*kind))
    return std::unexpected(refuse(MediaRefusalKind::TooLarge, rel, file->size));
  return OpenedMedia{std::move(*file), *kind};
}

MediaOpen open_media_file_of_kind(const std::filesystem::path& root, std::string_view rel,
                                  MediaKind kind) {
  const std::array<MediaKind, 1> one = {kind};
  return open_media_file(root, rel, one);
}

// Starts at the descriptor's current offset. The one byte beyond the cap lets a caller tell a file
// of exactly `cap` bytes from a longer one: with a cap of 16777216, 256 full blocks of 65536 bytes
// are followed by a request for 1 byte. A result longer than `cap` means too long, and its content
// is incomplete.
std::expected<std::string, int> read_fd_capped(int fd, std::uint64_t cap) {
  std::string out;
  const std::uint64_t limit = cap + 1;
  std::string block(std::size_t{1} << 16, '\0');
  while (out.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - out.size()));
    const ssize_t n = ::read(fd, block.data(), want);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again and not reported.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, MediaRefusal> read_audio_file(const std::filesystem::path& root,
                                                         std::string_view rel) {
  auto opened = open_media_file_of_kind(root, rel, MediaKind::Audio);
  if (!opened) return std::unexpected(std::move(opened).error());
  // The open allows audio up to 200 MiB, but this read has the smaller cap: a 50 MiB take opens
  // and is refused here, before any of it is read.
  if (opened->file.size > kAudioReadCap) return std::unexpected(refuse(MediaRefusalKind::TooLargeToDraw, {}));
  auto bytes = read_fd_capped(opened->file.fd.get(), kAudioReadCap);
  if (!bytes) return std::unexpected(refuse(MediaRefusalKind::Unreadable, rel));
  // The size above was taken at the open; this catches a file that has grown since.
  if (bytes->size() > kAudioReadCap) return std::unexpected(refuse(MediaRefusalKind::TooLargeToDraw, {}));
  return std::move(*bytes);
}

std::expected<std::string, MediaRefusal> audio_bytes_with_digest(const std::filesystem::path& root,
                                                                 std::string_view rel) {
  auto bytes = read_audio_file(root, rel);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The digest is taken from the buffer that is returned, so the two agree even if the file
  // changes meanwhile.
  const std::string hex = sha256_hex(*bytes);
  std::string out;
  out.reserve(32 + bytes->size());
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // Two hex digits become one raw byte, "ff" giving 255, so 64 digits fill the 32 bytes at the
    // front. The audio starts at offset 32.
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  out += *bytes;
  return out;
}

}  // namespace qb::workspace
