#pragma once
// Whether a project has anything for the test role to run: a cheap, bounded
// look at the working tree and its manifests. A cut-short look (too many
// entries, too slow, a link, a special file, an unreadable or oversized
// manifest) answers Inconclusive, never Absent, so only a confident "no
// tests here" can hold a test-shaped card.
//
//   auto probe = probe_test_subject(folder);   // blocking: run it on a blocking thread
//   if (probe.verdict == SubjectVerdict::Absent) ... hold, stamped probe.fingerprint

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace qb::pipeline {

enum class SubjectVerdict : std::uint8_t { Present = 0, Absent = 1, Inconclusive = 2 };

struct SubjectProbe {
  SubjectVerdict verdict = SubjectVerdict::Inconclusive;
  // Equal evidence, equal fingerprint.
  std::uint64_t fingerprint = 0;
  friend bool operator==(const SubjectProbe&, const SubjectProbe&) = default;
};

inline constexpr std::size_t kProbeMaxEntries = 5000;
inline constexpr std::chrono::milliseconds kProbeBudget{250};
inline constexpr int kProbeMaxDepth = 4;
// A manifest larger than this is not read (and the probe is not confident).
inline constexpr std::size_t kProbeManifestCap = 1024 * 1024;

// The fingerprint of the evidence: SipHash-1-3, zero keys, over the sorted
// manifest names and signals, each followed by 0xFF, with 0xFF between the
// two lists and the completeness byte last.
std::uint64_t subject_fingerprint(const std::set<std::string>& manifests,
                                  const std::set<std::string>& signals, bool complete);

SubjectProbe probe_test_subject(const std::filesystem::path& folder);

// The lower-cased title, in runs of ASCII letters and digits, has a word
// "test" or "tests" and a word "run", "runs", "running" or "rerun".
bool title_is_test_shaped(std::string_view title);

}  // namespace qb::pipeline
