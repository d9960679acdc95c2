/*
 * Checks whether a version of an asset may replace the file at the asset's target path. Each test
 * writes version files under .quillbark/art, builds an asset list from JSON text and asks one
 * layer for its answer: the resolver and capped reads, the digest check that tells a user's file
 * from a recorded one, the numbered hold reasons, or the lookup of past decisions. The digest
 * tests share a fixture that counts hashed files and plays the provenance store, so they can also
 * tell which files were read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "util/hashed_copy.h"
#include "workspace/review/approval_check.h"
#include "workspace/review/approval_check_testing.h"
#include "workspace/review/approval_lookup.h"
#include "workspace/review/approval_targets.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// Replaces the whole content, and the stream is closed on return, so a check made next sees the
// finished file.
void put_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

struct ApprovalVersion {
  std::uint32_t n;
  std::string file;
  std::string state = "ready";
};

// Builds the list as JSON text and sends it through the real parser. extra is raw JSON placed
// after target_path and must begin with a comma. Nothing is escaped, so paths and states must not
// contain quotes or backslashes. A parse failure is reported with the text and gives an empty
// list. The second asset, a model, is there in each list.
art::AssetList approval_list(std::string target, std::vector<ApprovalVersion> versions,
                             std::string extra = {}) {
  std::string text = R"({"schema": "quillbark.assets/1", "assets": [{"id": "hero", "kind": "image",
    "name": "Hero", "status": "generated", "target_path": ")" +
                     target + "\"" + extra + R"(, "versions": [)";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) text += ",";
    text += R"({"n": )" + std::to_string(versions[i].n) + R"(, "file": ")" + versions[i].file +
            R"(", "state": ")" + versions[i].state + "\"}";
  }
  text += "]}, {\"id\": \"walk\", \"kind\": \"model\", \"status\": \"needed\", "
          "\"target_path\": \"m/walk.glb\"}]}";
  auto list = art::parse_asset_list_text(text);
  EXPECT_TRUE(list) << text;
  return list ? std::move(*list) : art::AssetList{};
}

// Extends an empty file by its length alone, so a file of over a gibibyte takes almost no disk
// space and reads back as zeros. A failed ASSERT leaves this helper but not the test that called
// it.
void make_sparse(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(ApprovalTargets, TheVersionMustBeReadyPlainAndOfTheTargetsType) {
  test::TempDir dir;
  const fs::path store = dir / ".quillbark/art/hero";
  put_bytes(store / "v1.PNG", "one");
  put_bytes(store / "v2.webp", "two");
  put_bytes(store / "plain", "three");
  fs::create_directories(store / "v4.png");
  put_bytes(dir / "outside/v5.png", "five");
  fs::create_directory_symlink(dir / "outside", store / "linked");
  fs::create_symlink(dir / "outside/v5.png", store / "v6.png");
  // These files exist, so the refusal of their versions comes from the state and not from a
  // missing file.
  for (const char* state : {"failed", "interrupted", "rejected", "running"}) {
    put_bytes(store / (std::string(state) + ".png"), "x");
  }

  // An empty sentence means that only the code is compared. The cases show that the extension is
  // compared without regard to case, that no extension matches no extension, that a folder counts
  // as a missing version, and that a link is refused whether it is the file itself or a folder
  // above it.
  struct Case {
    std::string target;
    ApprovalVersion version;
    std::string code;  // empty: approvable
    std::string sentence;
  } cases[] = {
      {"assets/hero.png", {1, "v1.PNG"}, "", ""},
      {"assets/hero", {3, "plain"}, "", ""},
      {"assets/hero.png",
       {2, "v2.webp"},
       "format_mismatch",
       "Version 2 is a .webp file, and the target now needs a .png file. Generate a new version "
       "for this target."},
      {"assets/hero.png", {4, "v4.png"}, "version_missing", "Version file not found"},
      {"assets/hero.png", {7, "gone.png"}, "version_missing", "Version file not found"},
      {"assets/hero.png",
       {5, "linked/v5.png"},
       "link",
       "A folder on the way to this file is a link or a junction, so Quillbark does not write "
       "there."},
      {"assets/hero.png", {6, "v6.png"}, "link", ""},
      {"assets/hero.png", {8, "failed.png", "failed"}, "not_ready",
       "Only a version that is ready can be approved."},
      {"assets/hero.png", {9, "interrupted.png", "interrupted"}, "not_ready", ""},
      {"assets/hero.png", {10, "rejected.png", "rejected"}, "not_ready", ""},
      {"assets/hero.png", {11, "running.png", "running"}, "not_ready", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.file);
    // Each list holds just the version under test, so the other files in the store cannot affect
    // the result.
    const art::AssetList list = approval_list(c.target, {c.version});
    auto got = resolve_approvable_version(dir.path(), list, "hero", c.version.n);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().code;
      EXPECT_EQ(got->target_path, c.target);
      EXPECT_EQ(got->version_file, c.version.file);
      EXPECT_EQ(got->size, fs::file_size(store / c.version.file));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    if (!c.sentence.empty()) {
      EXPECT_EQ(got.error().message, c.sentence);
    }
  }
  // Version 2 is absent from the list, unlike the earlier cases where the list names a version
  // whose file is missing.
  const art::AssetList list = approval_list("a.png", {{1, "v1.PNG"}});
  EXPECT_EQ(resolve_approvable_version(dir.path(), list, "hero", 2).error().message,
            "This asset has no version 2, so nothing was changed.");
  EXPECT_EQ(resolve_approvable_version(dir.path(), list, "villain", 1).error().code, "unknown_id");
}

TEST(ApprovalTargets, FindAsset2dOnlyRefusesModelsAndUnknownIds) {
  test::TempDir dir;
  // An empty result means the asset may be used, and a value is the refusal. Here there is no
  // asset list on disk yet.
  EXPECT_EQ(find_asset_2d_only(dir.path(), "hero")->code, "not-found");
  put_bytes(dir / "docs/assets/assets.json",
            R"({"schema": "quillbark.assets/1", "assets": [{"id": "walk", "kind": "model",
              "status": "needed", "target_path": "m/walk.glb"}, {"id": "hero", "kind": "image",
              "status": "needed", "target_path": "a.png"}]})");
  EXPECT_FALSE(find_asset_2d_only(dir.path(), "hero"));
  auto model = find_asset_2d_only(dir.path(), "walk");
  EXPECT_EQ(model->code, "model");
  EXPECT_EQ(model->message, "This version of Quillbark makes 2D images only.");
  // A list that cannot be parsed blocks even an asset that was accepted a moment ago.
  put_bytes(dir / "docs/assets/assets.json", "{");
  EXPECT_EQ(find_asset_2d_only(dir.path(), "hero")->code, "blocked");
}

TEST(ApprovalTargets, ReadsAreCappedAtOneGibibyte) {
  test::TempDir dir;
  const auto canonical = fs::canonical(dir.path());
  // The cap is inclusive: a file of exactly that size is read in full, and one more byte is
  // refused.
  make_sparse(dir / "v/exact.png", kApprovalReadCap);
  make_sparse(dir / "v/over.png", kApprovalReadCap + 1);
  auto exact = read_version_for_approval(canonical, "v/exact.png", 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kApprovalReadCap);
  exact = {};
  auto over = read_version_for_approval(canonical, "v/over.png", 2);
  EXPECT_EQ(over.error().code, "version_too_big");
  EXPECT_EQ(over.error().message, "Version 2 is over 1 GB, so Quillbark cannot approve it.");
  // The same oversized file gets a different code when it is read as the target, because the
  // message then concerns the file that would be replaced.
  EXPECT_EQ(read_target_for_approval(canonical, "v/over.png").error().code, "target_unreadable");
  EXPECT_EQ(read_version_for_approval(canonical, "v/none.png", 1).error().code, "version_missing");

  // The target: nothing there, a folder, a link.
  EXPECT_EQ(read_target_for_approval(canonical, "assets/hero.png").value(), std::nullopt);
  fs::create_directories(dir / "assets/dir.png");
  auto folder = read_target_for_approval(canonical, "assets/dir.png");
  EXPECT_EQ(folder.error().message,
            "Quillbark could not read the file at assets/dir.png, so it did not replace it.");
  put_bytes(dir / "elsewhere.png", "x");
  fs::create_symlink(dir / "elsewhere.png", dir / "assets/link.png");
  EXPECT_EQ(read_target_for_approval(canonical, "assets/link.png").error().code, "link");
  put_bytes(dir / "assets/real.png", "real");
  EXPECT_EQ(read_target_for_approval(canonical, "assets/real.png").value(), "real");
}

// The hook is global and captures the fixture, so it must be cleared before another test runs,
// even when an ASSERT ends this one early.
struct HookReset {
  ~HookReset() { testing::set_hash_read_hook({}); }
};

// The hook and the lookup both capture this, so the object must stay where it was built and not be
// copied or moved. Members are destroyed in reverse order, so reset clears the hook while hashes
// still exists.
struct ApprovalProject {
  test::TempDir dir;
  TargetDigestCache cache;
  int hashes = 0;
  std::optional<std::string> recorded;
  std::vector<std::string> keys;
  HookReset reset;
  ProvenanceLookup lookup;

  ApprovalProject() {
    testing::set_hash_read_hook([this](const fs::path&) { ++hashes; });
    // Plays the provenance store: it notes what was asked and answers with recorded, the digest
    // last written by the studio, or with nothing when there is no record.
    lookup = [this](std::string_view project, std::string_view asset, std::string_view key) {
      keys.push_back(std::string(project) + "|" + std::string(asset) + "|" + std::string(key));
      return recorded;
    };
  }
  BlockerKind check(const art::AssetList& list, std::uint32_t n = 1) {
    return approval_check(dir.path(), list, "p1", "hero", n, lookup, cache).kind;
  }
};

TEST(ApprovalCheck, TheTargetsDigestDecidesWhoseFileIsThere) {
  ApprovalProject p;
  const art::AssetList list = approval_list("Assets/Hero.png", {{1, "v1.png"}});
  put_bytes(p.dir / ".quillbark/art/hero/v1.png", "version one");

  // Nothing at the target: approvable, and the version is not read.
  EXPECT_EQ(approval_check(p.dir.path(), list, "p1", "hero", 1, p.lookup, p.cache),
            (ApprovalBlocker{BlockerKind::Approvable, "Assets/Hero.png"}));
  // With no file to overwrite there is nothing to compare, so neither side is hashed.
  EXPECT_EQ(p.hashes, 0);

  // The target already holds these bytes: approvable without provenance.
  put_bytes(p.dir / "Assets/Hero.png", "version one");
  EXPECT_EQ(p.check(list), BlockerKind::Approvable);
  // Equal digests settle the matter before the lookup is called, since replacing a file with the
  // same bytes loses nothing.
  EXPECT_TRUE(p.keys.empty());

  // Another file there, recorded as the studio's: approvable; the key is lowered.
  put_bytes(p.dir / "Assets/Hero.png", "placeholder");
  p.recorded = sha256_hex("placeholder");
  EXPECT_EQ(p.check(list), BlockerKind::Approvable);
  // The lookup key is the target path in lower case, so records are found whatever case the list
  // uses. The reported path keeps its own case.
  EXPECT_EQ(p.keys.back(), "p1|hero|assets/hero.png");
  // The user edits it: the user's file, and held with reason 7.
  put_bytes(p.dir / "Assets/Hero.png", "the user's drawing");
  EXPECT_EQ(p.check(list), BlockerKind::TargetHasUserFile);
  // The size of 11 is the length of "version one". The view describes a version that passes the
  // other checks, so the target is the only cause of a hold.
  ArtItemVersion view{1, "v1.png", {}, art::VersionState::Ready, true, 11, false, {}, {}, true};
  EXPECT_EQ(art_approve_hold(p.dir.path(), list, "p1", "hero", 1, p.lookup, p.cache, &view), 7);
  // No record at all: the user's file too.
  p.recorded.reset();
  EXPECT_EQ(p.check(list), BlockerKind::TargetHasUserFile);

  // A folder at the target cannot be read.
  fs::remove(p.dir / "Assets/Hero.png");
  // The file has to be removed first, because a folder cannot be created over it.
  fs::create_directories(p.dir / "Assets/Hero.png");
  EXPECT_EQ(approval_check(p.dir.path(), list, "p1", "hero", 1, p.lookup, p.cache),
            (ApprovalBlocker{BlockerKind::TargetUnreadable, "Assets/Hero.png"}));
  // The list's own refusals carry their kinds.
  EXPECT_EQ(p.check(list, 9), BlockerKind::UnknownVersion);
  EXPECT_EQ(approval_check(p.dir.path(), list, "p1", "nobody", 1, p.lookup, p.cache).kind,
            BlockerKind::UnknownId);
}

TEST(ApprovalCheck, TheCacheHoldsOnlyDigestsOfFilesThatStayedPut) {
  ApprovalProject p;
  const art::AssetList list = approval_list("assets/hero.png", {{1, "v1.png"}});
  const fs::path target = p.dir / "assets/hero.png";
  put_bytes(p.dir / ".quillbark/art/hero/v1.png", "version one");
  put_bytes(target, "something else");
  p.recorded = sha256_hex("something else");

  EXPECT_EQ(p.check(list), BlockerKind::Approvable);
  // One hash for the target and one for the version; both digests are then cached.
  EXPECT_EQ(p.hashes, 2);
  EXPECT_EQ(p.cache.size(), 2u);
  EXPECT_EQ(digest_cache_get(p.cache, target), sha256_hex("something else"));
  EXPECT_EQ(p.check(list), BlockerKind::Approvable);
  EXPECT_EQ(p.hashes, 2);  // both from the cache

  // A new modification time with the same bytes misses.
  timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), later, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_FALSE(digest_cache_get(p.cache, target));
  EXPECT_EQ(p.check(list), BlockerKind::Approvable);
  // Only the target is hashed again; the digest of the version still comes from the cache.
  EXPECT_EQ(p.hashes, 3);

  // Appended to while it is hashed: hashed, not cached, hashed again next time.
  put_bytes(target, std::string(3 << 20, 'a'));
  testing::set_hash_read_hook([&](const fs::path& path) {
    ++p.hashes;
    // Appends while the target is being hashed. The digest may then describe bytes that are no
    // longer the whole file, so keeping it could give a wrong answer later.
    if (path == target) std::ofstream(target, std::ios::binary | std::ios::app) << "more";
  });
  EXPECT_EQ(p.check(list), BlockerKind::TargetHasUserFile);
  EXPECT_FALSE(digest_cache_get(p.cache, target));
  // Goes back to a hook that only counts, so the file stays still during the next check.
  testing::set_hash_read_hook([&](const fs::path&) { ++p.hashes; });
  const int before = p.hashes;
  EXPECT_EQ(p.check(list), BlockerKind::TargetHasUserFile);
  // The hook runs once per hashed file, not once per block, so this rise of one is the target
  // alone.
  EXPECT_EQ(p.hashes, before + 1);
  EXPECT_TRUE(digest_cache_get(p.cache, target));
}

TEST(ApprovalCheck, AVersionOverTheCapIsNotRead) {
  ApprovalProject p;
  const art::AssetList list = approval_list("assets/hero.png", {{1, "v1.png"}});
  make_sparse(p.dir / ".quillbark/art/hero/v1.png", kApprovalReadCap + 1);
  // A target has to exist here, because without one the check would approve before looking at the
  // version's size. No hash at all shows that the size is tested before either file is read.
  put_bytes(p.dir / "assets/hero.png", "x");
  EXPECT_EQ(p.check(list), BlockerKind::VersionTooBig);
  EXPECT_EQ(p.hashes, 0);
}

TEST(ApprovalHold, ReasonsByNumberAndName) {
  ApprovalProject p;
  put_bytes(p.dir / ".quillbark/art/hero/v1.png", "one");
  put_bytes(p.dir / ".quillbark/art/hero/v2.png", "two");
  const ArtItemVersion ready{1, "v1.png", {}, art::VersionState::Ready, true, 3, false, {}, {}, true};
  // Asks about version 1 each time, so the cases differ only in the list and in the view. An empty
  // result means nothing holds the approval.
  auto hold = [&](const art::AssetList& list, const ArtItemVersion* view) {
    return art_approve_hold(p.dir.path(), list, "p1", "hero", 1, p.lookup, p.cache, view);
  };
  EXPECT_EQ(hold(approval_list("assets/hero.png", {{1, "v1.png"}}), &ready), std::nullopt);
  // A second ready version makes it a choice between versions, which is reason 5.
  EXPECT_EQ(hold(approval_list("assets/hero.png", {{1, "v1.png"}, {2, "v2.png"}}), &ready), 5);
  EXPECT_EQ(hold(approval_list("docs/bible/hero.png", {{1, "v1.png"}}), &ready), 8);
  // The fenced folder is matched without regard to case and at any depth below it.
  EXPECT_EQ(hold(approval_list("docs/Bible/x/hero.png", {{1, "v1.png"}}), &ready), 8);
  EXPECT_EQ(hold(approval_list("assets/hero.png", {{1, "v1.png", "failed"}}), &ready), 0);
  EXPECT_EQ(hold(approval_list("assets/hero.jpg", {{1, "v1.png"}}), &ready), 1);
  // Without a view there is no measurement to check, which is reason 2 and not the failed check of
  // reason 1.
  EXPECT_EQ(hold(approval_list("assets/hero.png", {{1, "v1.png"}}), nullptr), 2);
  const std::string sheet =
      R"(, "sheet": {"directions": ["down"], "frames": 2, "frame_width": 32, "frame_height": 32,
         "animation": "walk", "frame_rate": 8, "loop": true})";
  // A sheet is held for a choice even with a single version.
  EXPECT_EQ(hold(approval_list("assets/hero.png", {{1, "v1.png"}}, sheet), &ready), 5);
  const std::string sized = R"(, "image": {"width": 64, "height": 64})";
  // The target asks for 64 by 64. A measured size that matches passes, and one wrong side is
  // enough for a failed check.
  ArtItemVersion measured = ready;
  measured.width = 64;
  measured.height = 64;
  EXPECT_EQ(hold(approval_list("assets/hero.png", {{1, "v1.png"}}, sized), &measured), std::nullopt);
  measured.height = 32;
  EXPECT_EQ(hold(approval_list("assets/hero.png", {{1, "v1.png"}}, sized), &measured), 1);

  const std::string_view names[] = {"changed",       "check-failing", "check-none",
                                    "notes-unsent",  "notes-unknown", "set-choice",
                                    "spend",         "target-has-user-file", "fenced"};
  // The position in the table is the reason number, so reordering the names would change what the
  // numbers above mean.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(hold_reason_name(i), names[i]);
}

TEST(ApprovalHold, TargetFitComparesTypeThenSize) {
  art::Asset asset;
  ArtItemVersion v{1, "v1.png", {}, art::VersionState::Ready, true, 3, false, 64, 64, true};
  // A fit of 0 means it fits, 1 that it does not and 2 that it cannot be judged. A name such as
  // ".png" or "hero." has no usable extension and gives 2. The path with backslashes has a
  // matching type, so its 1 comes from the size: 32 wanted, 64 measured.
  struct Case {
    std::string target;
    std::optional<std::uint32_t> want;
    int fit;
  } cases[] = {
      {"assets/hero.PNG", 64, 0}, {"assets/hero.jpg", 64, 1}, {"assets/hero", 64, 2},
      {"assets/.png", 64, 2},     {"assets/hero.", 64, 2},    {"assets/hero.png", std::nullopt, 0},
      {"a\\b\\hero.png", 32, 1},
  };
  for (const Case& c : cases) {
    asset.target_path = c.target;
    asset.width = c.want;
    asset.height = c.want;
    EXPECT_EQ(target_fit(asset, &v), c.fit) << c.target;
  }
  asset.target_path = "hero.png";
  // With no size wanted and a matching type, the results below depend only on the state of the
  // version.
  asset.width = asset.height = std::nullopt;
  EXPECT_EQ(target_fit(asset, nullptr), 2);
  ArtItemVersion missing = v;
  missing.exists = false;
  EXPECT_EQ(target_fit(asset, &missing), 2);
  ArtItemVersion big = v;
  // A file that is too large is known to fail, so it gives 1, while an absent one gives 2.
  big.too_large = true;
  EXPECT_EQ(target_fit(asset, &big), 1);
}

TEST(ApprovalLookup, DecisionsApproveTheirChoiceOrRound) {
  const DecisionFacts v7{"d1", "hero", "choose", "v7", 2};
  EXPECT_EQ(decision_approved_version(v7), 7u);
  // A choice that is not "v" followed by a number falls back to the round, the last field.
  // 4294967296 is one more than 32 bits can hold, so it falls back too and does not wrap to 0.
  EXPECT_EQ(decision_approved_version({"d", "hero", "choose", "7", 2}), 2u);
  EXPECT_EQ(decision_approved_version({"d", "hero", "choose", "vx", 2}), 2u);
  EXPECT_EQ(decision_approved_version({"d", "hero", "choose", "v", 2}), 2u);
  EXPECT_EQ(decision_approved_version({"d", "hero", "approve", "v4294967296", 2}), 2u);
  EXPECT_EQ(decision_approved_version({"d", "hero", "go-back", std::nullopt, 5}), 5u);
  EXPECT_EQ(decision_approved_version({"d", "hero", "approve-batch", std::nullopt, 1}), 1u);
  // Sending back approves nothing, so the round is not used as a version.
  EXPECT_EQ(decision_approved_version({"d", "hero", "send-back", std::nullopt, 3}), std::nullopt);

  const std::vector<DecisionFacts> decisions = {
      {"a", "hero", "approve", std::nullopt, 3},
      {"s", "hero", "send-back", std::nullopt, 3},
      {"b", "hero", "approve", std::nullopt, 3},
  };
  // The newest approval of version 3 wins, and the send-back between the two neither counts nor
  // cancels anything.
  auto latest = latest_approval_of(decisions, 3, false, nullptr);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->position, 2u);
  EXPECT_EQ(latest->decision->id, "b");
  // Admission is by pair of decision and asset. "b" is admitted only for another asset, so the
  // search passes over it and settles on "a" at position 0.
  const AdmittedSet admitted = {{"a", "hero"}, {"b", "villain"}};
  EXPECT_EQ(latest_approval_of(decisions, 3, true, &admitted)->position, 0u);
  // A null set admits all decisions, unlike a set that lacks the pair.
  EXPECT_EQ(latest_approval_of(decisions, 3, true, nullptr)->position, 2u);
  EXPECT_FALSE(latest_approval_of(decisions, 4, false, nullptr));
  EXPECT_TRUE(decision_admitted(nullptr, decisions[0]));
  EXPECT_FALSE(decision_admitted(&admitted, decisions[2]));
}

}  // namespace
}  // namespace qb::workspace
