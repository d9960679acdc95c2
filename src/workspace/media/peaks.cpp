/*
 * Caches waveform peaks as JSON entries named by the SHA-256 of the audio bytes, so edited audio
 * misses its old entry while a renamed file keeps its own. Reading hashes the audio and looks for
 * that entry; a miss still returns the hash, the form of key that write_peaks_entry takes. Writing
 * does not look at any audio file: it checks only the key's form and the peaks. Both sides use the
 * same validity check and size cap.
 */
#include "workspace/media/peaks.h"

#include <cmath>

#include "core/project_files/guarded_write.h"
#include "util/hashed_copy.h"
#include "util/json/pair_codec.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "workspace/review/store.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

constexpr std::string_view kCacheFolder = ".quillbark/workspace/.cache";

// The stored pairs, or none when the entry is not a valid one.
std::optional<Peaks> decode_entry(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->get_object();
  const auto* schema = o.if_contains("schema");
  const auto* peaks = o.if_contains("peaks");
  // An entry with another schema string counts as absent, so changing kPeaksSchema retires the
  // entries stored before.
  if (!schema || !peaks || !schema->is_string() || schema->get_string() != kPeaksSchema)
    return std::nullopt;
  if (!peaks->is_array()) return std::nullopt;
  Peaks out;
  for (const auto& pair : peaks->get_array()) {
    if (!pair.is_array() || pair.get_array().size() != 2) return std::nullopt;
    double v[2] = {0, 0};
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& n = pair.get_array()[i];
      // The parser keeps whole numbers as integers, so a pair such as [-1, 1] arrives as int64 and
      // must be accepted beside doubles.
      if (n.is_double()) v[i] = n.get_double();
      else if (n.is_int64()) v[i] = static_cast<double>(n.get_int64());
      else if (n.is_uint64()) v[i] = static_cast<double>(n.get_uint64());
      else return std::nullopt;
    }
    out.emplace_back(v[0], v[1]);
  }
  if (!peaks_are_valid(out)) return std::nullopt;
  return out;
}

MediaRefusal write_failed() {
  return MediaRefusal{MediaRefusalKind::WriteFailed, {}, 0};
}

}  // namespace

std::string peaks_folder_path() {
  return std::string(kCacheFolder) + "/peaks";
}

// Needs exactly kPeakPairs pairs, each a low then a high value within -1 to 1. (-0.25, 0.5)
// passes; (0.5, -0.25) does not.
bool peaks_are_valid(const Peaks& peaks) {
  if (peaks.size() != kPeakPairs) return false;
  for (const auto& [lo, hi] : peaks) {
    // NaN makes each comparison on the next line false and would pass it, hence the separate test.
    if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
    if (lo < -1.0 || lo > 1.0 || hi < -1.0 || hi > 1.0 || lo > hi) return false;
  }
  return true;
}

// The key becomes a file name, and 64 lowercase hex digits leave no room for a slash or a dot.
// Uppercase digits are refused.
bool is_sha256_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string encode_peaks_entry(const Peaks& peaks) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("schema");
  w.string(kPeaksSchema);
  w.key("peaks");
  json::Codec<Peaks>::encode(w, peaks);
  w.end_object();
  return out;
}

// Gives either "tooLargeToDraw" alone, or the hash with its peaks, where null means that no usable
// entry was found.
std::string encode_peaks_read(const PeaksRead& read) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (read.too_large_to_draw) {
    w.key("tooLargeToDraw");
    w.boolean(true);
  } else {
    w.key("sha256");
    w.string(read.sha256);
    w.key("peaks");
    if (read.peaks) json::Codec<Peaks>::encode(w, *read.peaks);
    else w.null();
  }
  w.end_object();
  return out;
}

std::expected<PeaksRead, MediaRefusal> read_peaks_entry(const std::filesystem::path& root,
                                                        std::string_view rel) {
  auto bytes = read_audio_file(root, rel);
  if (!bytes) {
    // Audio over the read cap is an ordinary answer here, without a hash; other refusals go back
    // to the caller.
    if (bytes.error().kind == MediaRefusalKind::TooLargeToDraw) return PeaksRead{true, {}, {}};
    return std::unexpected(std::move(bytes).error());
  }
  PeaksRead read{false, sha256_hex(*bytes), std::nullopt};
  // Every problem with the cache reads as "no entry".
  auto folder = pf::resolve_in_project(root, peaks_folder_path());
  if (!folder || !folder->canonical_target) return read;
  auto text = pf::read_project_file_capped(*folder, read.sha256 + ".json", kPeaksEntryCap);
  if (!text) return read;
  read.peaks = decode_entry(*text);
  return read;
}

// Checks its input before touching the disk, prepares the folders, then makes at most two guarded
// writes. The second happens only when the first reports a conflict.
std::expected<void, MediaRefusal> write_peaks_entry(const std::filesystem::path& root,
                                                    std::string_view key, const Peaks& peaks) {
  if (!is_sha256_key(key)) return std::unexpected(MediaRefusal{MediaRefusalKind::InvalidKey, {}, 0});
  if (!peaks_are_valid(peaks))
    return std::unexpected(MediaRefusal{MediaRefusalKind::InvalidPeaks, {}, 0});
  const std::string text = encode_peaks_entry(peaks);
  // The reader applies the same cap, so a larger entry could never be read back.
  if (text.size() > kPeaksEntryCap) return std::unexpected(write_failed());
  if (ensure_store_dirs(root, kCacheFolder)) return std::unexpected(write_failed());
  // The pattern "*" makes git ignore everything below the cache folder, this file included. It is
  // written before the peaks folder is made, so entries are covered from the start.
  if (write_store_file(root, kCacheFolder, ".gitignore", "*\n")) return std::unexpected(write_failed());
  const std::string folder_rel = peaks_folder_path();
  if (ensure_store_dirs(root, folder_rel)) return std::unexpected(write_failed());
  const std::string name = std::string(key) + ".json";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto folder = pf::resolve_in_project(root, folder_rel);
    if (!folder || !folder->canonical_target) return std::unexpected(write_failed());
    sweep_part_files(*folder);
    // Stays empty when there is no entry yet; otherwise it holds the stamp of the content just
    // read. It is worked out anew in each round, since after a conflict the old stamp no longer
    // fits.
    std::optional<std::string> expected;
    auto current = pf::read_project_file_capped(*folder, name, kPeaksEntryCap);
    if (current) {
      expected = pf::stamp(*current);
    } else if (current.error().kind != pf::ProjectPathErrorKind::MissingFolder) {
      // A link, a folder, a file over the cap or a failed read ends the save.
      auto at = pf::resolve_child(*folder, name);
      std::error_code ec;
      // Only a name that does not exist may go on as a new entry. symlink_status looks at the name
      // itself, so a dangling link counts as present and ends the save.
      if (!at || std::filesystem::symlink_status(*at, ec).type() != std::filesystem::file_type::not_found)
        return std::unexpected(write_failed());
    }
    auto written = pf::write_project_file_guarded(
        root, folder_rel, name, part_file_prefix(name), kPeaksEntryCap,
        expected ? std::optional<std::string_view>(*expected) : std::nullopt, text);
    if (written) return {};
    // A conflict falls through to the next round; a second one leaves the loop and ends as a
    // failed write.
    if (written.error().kind != pf::GuardedWriteErrorKind::Conflict) return std::unexpected(write_failed());
  }
  return std::unexpected(write_failed());
}

}  // namespace qb::workspace
