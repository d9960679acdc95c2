/*
 * Checks how waveform peaks are validated, stored and looked up, using real files in temporary
 * projects. A lookup hashes the take's bytes, and the store files the pairs under that hash, so a
 * test reads first to learn the key, then writes, then reads again to see the pairs come back.
 * Damaged entries have to read as a plain miss, while bad keys, bad pairs and blocked or linked
 * places have to be refused by the store. Takes above the read cap are reported as too large to
 * draw.
 */
#include "workspace/media/peaks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/temp_dir.h"
#include "util/hashed_copy.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

void peaks_put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string peaks_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each index its own pair, so a lost, repeated or reordered pair shows up in a comparison.
// With 200 pairs, index 100 holds (-0.5, 0.5), and the largest value stays just below 1.
Peaks ramp() {
  Peaks p;
  for (std::size_t i = 0; i < kPeakPairs; ++i) {
    const double v = static_cast<double>(i) / static_cast<double>(kPeakPairs);
    p.emplace_back(-v, v);
  }
  return p;
}

TEST(PeaksCache, OnlyTwoHundredOrderedPairsWithinOneAreValid) {
  Peaks edge(kPeakPairs, {-1.0, 1.0});
  EXPECT_TRUE(peaks_are_valid(edge));
  // Puts the pair under test in the middle of n zero pairs, at index 99 for 199 pairs and 100 for
  // 200. The zeros are valid, so a rejection comes from the count or from that one pair.
  auto with = [](std::size_t n, PeakPair pair) {
    Peaks p(kPeakPairs, {0.0, 0.0});
    p.resize(n, {0.0, 0.0});
    if (!p.empty()) p[n / 2] = pair;
    return p;
  };
  const std::vector<std::pair<std::string, Peaks>> invalid = {
      {"199 pairs", with(199, {0, 0})},
      {"201 pairs", with(201, {0, 0})},
      {"min over max", with(200, {0.5, -0.5})},
      {"1.0000001", with(200, {0, 1.0000001})},
      {"-1.5", with(200, {-1.5, 0})},
      {"NaN", with(200, {std::nan(""), 0})},
      {"infinity", with(200, {0, std::numeric_limits<double>::infinity()})},
  };
  for (const auto& [name, peaks] : invalid) EXPECT_FALSE(peaks_are_valid(peaks)) << name;
}

TEST(PeaksCache, AStoreThenALookupOfTheSameTakeGivesTheSamePairs) {
  test::TempDir project;
  peaks_put(project / "sfx/hit.wav", "RIFF take one");
  auto first = read_peaks_entry(project.path(), "sfx/hit.wav");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sha256, sha256_hex("RIFF take one"));
  EXPECT_FALSE(first->peaks);
  EXPECT_FALSE(fs::exists(project / ".quillbark")) << "a lookup creates nothing";

  ASSERT_TRUE(write_peaks_entry(project.path(), first->sha256, ramp()));
  // The entry is named after the hash of the sound's bytes and not after its path, which is why
  // the store needs no file name.
  const fs::path entry = project / ".quillbark/workspace/.cache/peaks" / (first->sha256 + ".json");
  EXPECT_EQ(peaks_slurp(entry).substr(0, 40), R"({"schema":"quillbark.peaks/1","peaks":[[)");
  // The single star makes git ignore everything in the cache folder, this file included.
  EXPECT_EQ(peaks_slurp(project / ".quillbark/workspace/.cache/.gitignore"), "*\n");
  auto again = read_peaks_entry(project.path(), "sfx/hit.wav");
  ASSERT_TRUE(again && again->peaks);
  EXPECT_EQ(*again->peaks, ramp());

  // A second store replaces the entry; a changed .gitignore is left alone.
  peaks_put(project / ".quillbark/workspace/.cache/.gitignore", "mine\n");
  ASSERT_TRUE(write_peaks_entry(project.path(), first->sha256, Peaks(kPeakPairs, {-1, 1})));
  EXPECT_EQ(peaks_slurp(project / ".quillbark/workspace/.cache/.gitignore"), "mine\n");
  EXPECT_EQ(*read_peaks_entry(project.path(), "sfx/hit.wav")->peaks, Peaks(kPeakPairs, {-1, 1}));

  // Entries that are foreign or damaged read as no entry.
  Peaks two(kPeakPairs, {-1, 1});
  // One maximum of 2 among otherwise valid pairs has to discard the whole entry, not just that
  // pair.
  two[7] = {-1, 2};
  const std::string bad_value = encode_peaks_entry(two);
  const std::vector<std::pair<std::string, std::string>> misses = {
      {"another schema", R"({"schema":"quillbark.peaks/2","peaks":[]})"},
      {"a value of 2", bad_value},
      {"not JSON", "peaks"},
      {"no schema", R"({"peaks":[]})"},
  };
  for (const auto& [name, text] : misses) {
    peaks_put(entry, text);
    auto read = read_peaks_entry(project.path(), "sfx/hit.wav");
    // The read itself must succeed: a damaged entry is a miss without peaks, and the take's hash
    // can still be used to store new ones.
    ASSERT_TRUE(read) << name;
    EXPECT_FALSE(read->peaks) << name;
  }
}

TEST(PeaksCache, StoresRefuseBadKeysBadPeaksAndUnwritablePlaces) {
  test::TempDir project;
  const std::string key = sha256_hex("x");
  // Folds both outcomes into one string, so a store that wrongly succeeds shows up as "written" in
  // the failure text.
  auto reason = [&](std::string_view k, const Peaks& p) {
    auto done = write_peaks_entry(project.path(), k, p);
    return done ? std::string("written") : wire_of(done.error()).reason;
  };
  std::string upper = key;
  // Overwriting two characters guarantees capital letters whatever the hash starts with, and keeps
  // the length at 64.
  upper[0] = 'A';
  upper[1] = 'B';
  // Key and peaks are both wrong here, so the reason returned reveals which check runs first.
  EXPECT_EQ(reason(upper, Peaks(3, {0, 0})), "invalid-key") << "the key is judged first";
  EXPECT_EQ(reason(key.substr(0, 63), ramp()), "invalid-key");
  EXPECT_EQ(reason(key, Peaks(199, {0, 0})), "invalid-peaks");
  EXPECT_FALSE(fs::exists(project / ".quillbark")) << "nothing is written before the checks pass";
  EXPECT_EQ(wire_of(write_peaks_entry(project.path(), key, Peaks(1)).error()).sentence,
            "The waveform data is not valid, so it was not saved.");

  // A folder or a link at the entry's place, a linked cache folder.
  fs::create_directories(project / ".quillbark/workspace/.cache/peaks" / (key + ".json"));
  // The entry's name is taken by a folder, which a file cannot replace.
  EXPECT_EQ(reason(key, ramp()), "write-failed");
  const std::string key2 = sha256_hex("y");
  test::TempDir elsewhere;
  peaks_put(elsewhere / "t.json", "{}");
  fs::create_symlink(elsewhere / "t.json", project / ".quillbark/workspace/.cache/peaks" / (key2 + ".json"));
  EXPECT_EQ(reason(key2, ramp()), "write-failed");
  // The link's target keeps its two bytes, so the store did not write through the link.
  EXPECT_EQ(peaks_slurp(elsewhere / "t.json"), "{}");
  fs::remove_all(project / ".quillbark/workspace/.cache/peaks");
  fs::create_symlink(elsewhere.path(), project / ".quillbark/workspace/.cache/peaks");
  // Nothing in the linked folder bears this key's name, so the linked cache folder alone has to
  // cause the refusal.
  EXPECT_EQ(reason(key2, ramp()), "write-failed");
  EXPECT_EQ(wire_of(write_peaks_entry(project.path(), key2, ramp()).error()).sentence,
            "Quillbark could not save the waveform.");
}

TEST(PeaksCache, ATakeOverTheDrawCapHasNoKey) {
  test::TempDir project;
  peaks_put(project / "sfx/long.wav", "");
  // truncate extends the empty file to the wanted size without the test having to write that much
  // data. This one ends one byte over the cap, the next exactly on it.
  ASSERT_EQ(::truncate((project / "sfx/long.wav").c_str(), static_cast<off_t>(kAudioReadCap + 1)), 0);
  peaks_put(project / "sfx/exact.wav", "");
  ASSERT_EQ(::truncate((project / "sfx/exact.wav").c_str(), static_cast<off_t>(kAudioReadCap)), 0);
  auto over = read_peaks_entry(project.path(), "sfx/long.wav");
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->too_large_to_draw);
  // The encoded answer carries the flag alone, with no hash a caller could store peaks under.
  EXPECT_EQ(encode_peaks_read(*over), R"({"tooLargeToDraw":true})");
  auto exact = read_peaks_entry(project.path(), "sfx/exact.wav");
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->too_large_to_draw);
  // A take of exactly the cap is still hashed; SHA-256 in hex has 64 digits.
  EXPECT_EQ(exact->sha256.size(), 64u);
  auto missing = read_peaks_entry(project.path(), "sfx/none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(wire_of(missing.error()).reason, "missing");
}

}  // namespace
}  // namespace qb::workspace
