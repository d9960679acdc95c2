#pragma once
// The waveform peaks cache of a project: the front end draws a take's
// waveform, reduces it to 200 [min, max] pairs and hands them back; they are
// kept as one small JSON file per take content under
// ".quillbark/workspace/.cache/peaks", named after the SHA-256 of the take's
// bytes, so a changed take never shows a stale waveform. The ".cache" folder
// holds a ".gitignore" of "*": a cache never reaches the game's repository.
//
// Blocking; no lock is taken (two stores of one key meet in the guarded write).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json/pair_codec.h"
#include "workspace/media/media_access.h"

namespace qb::workspace {

using PeakPair = std::pair<double, double>;
using Peaks = std::vector<PeakPair>;

inline constexpr std::size_t kPeakPairs = 200;
inline constexpr std::uint64_t kPeaksEntryCap = 65536;
inline constexpr std::string_view kPeaksSchema = "quillbark.peaks/1";

// ".quillbark/workspace/.cache/peaks".
std::string peaks_folder_path();
// Exactly 200 pairs of finite numbers in [-1, 1] with min <= max.
bool peaks_are_valid(const Peaks& peaks);
// 64 lowercase hexadecimal digits.
bool is_sha256_key(std::string_view key);

struct PeaksRead {
  bool too_large_to_draw = false;
  std::string sha256;
  std::optional<Peaks> peaks;  // none: no valid entry for the key
};

std::expected<PeaksRead, MediaRefusal> read_peaks_entry(const std::filesystem::path& root,
                                                        std::string_view rel);
std::expected<void, MediaRefusal> write_peaks_entry(const std::filesystem::path& root,
                                                    std::string_view key, const Peaks& peaks);

// The entry file's text: {"schema":"quillbark.peaks/1","peaks":[[min,max],...]}.
std::string encode_peaks_entry(const Peaks& peaks);
// The PeaksRead answer as the front end reads it.
std::string encode_peaks_read(const PeaksRead& read);

}  // namespace qb::workspace
