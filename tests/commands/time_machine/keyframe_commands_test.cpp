/*
 * Tests the time machine's keyframes, from the arithmetic on pictures to the commands that bring a
 * folder back. The first tests need no project: they check blankness, cropping, resizing and
 * window capture on made-up pictures. The fixture then pins keyframes of real repositories, which
 * leaves a row, a thumbnail and a ref to a tree, and the commands find the row again by its id and
 * project. Restoring, rewinding, eviction and the clean-up of peeks are judged by git's own output
 * and by the files on disk. Commands and tests share the admission, agent and time machine states
 * through the shell.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/live_sessions.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "gsd/admission_lease.h"
#include "history/time_machine/eviction.h"
#include "history/time_machine/keyframes.h"
#include "history/time_machine/peek_state.h"
#include "history/time_machine/rewind.h"
#include "history/time_machine/window_capture.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/codec.h"
#include "util/json/parse.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::time_machine {
namespace {

namespace fs = std::filesystem;

// Runs the script inside the folder. A non-zero status fails the test but ends only this helper,
// so the caller's next steps still run.
void kf_sh(const fs::path& folder, const std::string& script) {
  const std::string command = "cd '" + folder.string() + "' && " + script;
  ASSERT_EQ(std::system(command.c_str()), 0) << script;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which the checks
// on the content then catch.
std::string kf_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A picture whose pixels are (x*7 + y*3) mod 256 in red, x mod 256 in green
// and y mod 256 in blue: enough structure for a resize to get wrong.
Picture kf_pattern(std::uint32_t w, std::uint32_t h) {
  // Four bytes for each pixel, row after row. The width is widened before multiplying, so that the
  // size is not worked out in 32 bits.
  Picture p{.width = w, .height = h, .rgba = std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // For example, pixel (3, 2) of a picture 50 wide starts at byte (2*50+3)*4 = 412, and its
      // red is 3*7+2*3 = 27.
      auto* px = p.rgba.data() + (std::size_t(y) * w + x) * 4;
      px[0] = static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
      px[1] = static_cast<std::uint8_t>(x % 256);
      px[2] = static_cast<std::uint8_t>(y % 256);
      // Fully opaque, so that transparency plays no part in the resize and crop results.
      px[3] = 255;
    }
  return p;
}

// `white` of every 10000 pixels near-white, the rest grey.
Picture kf_white_share(std::uint32_t white) {
  // The picture has exactly 10000 pixels, so `white` must not be larger, and 9950 means 99.5
  // percent.
  Picture p{.width = 100, .height = 100, .rgba = std::vector<std::uint8_t>(100 * 100 * 4, 128)};
  // Fills pixels from the top left in row order. Only red, green and blue are raised; alpha keeps
  // its 128, like the grey pixels.
  for (std::uint32_t i = 0; i < white; ++i)
    for (int c = 0; c < 3; ++c) p.rgba[i * 4 + c] = 250;
  return p;
}

// A pixel counts as near-white only when red, green and blue are all at least 250, and the share
// of such pixels is what the limit is compared with.
TEST(KeyframePicture, NearWhiteCountsPixelsAt250AndAboveAndAnEmptyPictureIsWhite) {
  struct Case {
    const char* name;
    Picture picture;
    double fraction;
    bool blank;
  };
  // Red and green are at full value, so blue at 249 alone must keep the pixel from counting.
  Picture grey249{.width = 1, .height = 1, .rgba = {255, 255, 249, 255}};
  Picture alpha0{.width = 1, .height = 1, .rgba = {250, 250, 250, 0}};
  const std::vector<Case> cases = {
      {"99.5 %", kf_white_share(9950), 0.995, true},
      {"99.49 %", kf_white_share(9949), 0.9949, false},
      {"no pixels", Picture{}, 1.0, true},
      {"one channel at 249", grey249, 0.0, false},
      {"alpha is ignored", alpha0, 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NearWhite w = near_white_fraction(c.picture);
    EXPECT_DOUBLE_EQ(w.fraction, c.fraction);
    // The comparison includes the limit itself: 9950 of 10000 is blank and 9949 is not.
    EXPECT_EQ(w.fraction >= kNearWhiteLimit, c.blank);
  }
}

// A crop that reaches past the edge loses the part outside, and its origin stays where it was
// asked for. One that starts outside has no width or no height left.
TEST(KeyframePicture, ACropIsClampedToThePictureNeverShifted) {
  const Picture p = kf_pattern(50, 40);
  struct Case {
    std::uint32_t x, y, w, h, out_w, out_h;
  };
  // On this 50x40 picture the crop at (40, 30) asking for 100x100 has 10 columns and 10 rows left.
  // With x at 60 the width becomes 0 while the height stays 5, and with y at 45 it is the other
  // way round.
  for (const Case& c : std::vector<Case>{{10, 5, 20, 10, 20, 10},
                                         {40, 30, 100, 100, 10, 10},
                                         {60, 0, 5, 5, 0, 5},
                                         {0, 45, 5, 5, 5, 0}}) {
    const Picture out = crop_picture(p, c.x, c.y, c.w, c.h);
    EXPECT_EQ(out.width, c.out_w);
    EXPECT_EQ(out.height, c.out_h);
    // A crop without width or height has no first pixel to compare.
    if (out.width > 0 && out.height > 0) {
      // The first pixel of the crop must be the source pixel at (x, y); for (10, 5) that is byte
      // (5*50+10)*4 = 1040. A crop moved inward to fit would show another pixel here.
      EXPECT_EQ(std::vector<std::uint8_t>(out.rgba.begin(), out.rgba.begin() + 4),
                std::vector<std::uint8_t>(
                    p.rgba.begin() + (std::min(c.y, 39u) * 50 + std::min(c.x, 50u)) * 4,
                    p.rgba.begin() + (std::min(c.y, 39u) * 50 + std::min(c.x, 50u)) * 4 + 4));
    }
  }
}

// The resize beside ImageMagick's Lanczos filter on the same picture.
TEST(KeyframePicture, TheLanczosResizeMatchesImageMagickWithinATolerance) {
  // Debian's ImageMagick program by its own name: a `convert` earlier on PATH
  // may be something else. scripts/install-deps.sh installs it.
  if (std::system("command -v convert-im6.q16 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ImageMagick's convert-im6.q16 is not on PATH (Debian package imagemagick)";
  test::TempDir dir;
  struct Case {
    std::uint32_t from_w, from_h, to_w, to_h;
  };
  // The rows shrink a picture, enlarge one while changing its proportions from 2:1 to 4:3, and
  // shrink a wide one to the size that the designer crop uses further down.
  for (const Case& c : std::vector<Case>{{640, 480, 240, 180}, {100, 50, 240, 180}, {3000, 1000, 1024, 341}}) {
    SCOPED_TRACE(std::to_string(c.from_w) + "x" + std::to_string(c.from_h));
    const Picture src = kf_pattern(c.from_w, c.from_h);
    {
      // The block ends the stream's life, so the file is complete on disk before the other program
      // reads it. PPM has three bytes for each pixel, so the alpha byte is skipped.
      std::ofstream out(dir / "in.ppm", std::ios::binary);
      out << "P6\n" << c.from_w << " " << c.from_h << "\n255\n";
      for (std::size_t i = 0; i < src.rgba.size(); i += 4)
        out.write(reinterpret_cast<const char*>(&src.rgba[i]), 3);
    }
    // The "!" forces the exact size. Without it the program keeps the proportions, and 100x50
    // would become 240x120 instead of 240x180.
    const std::string command = "convert-im6.q16 '" + (dir / "in.ppm").string() +
                                "' -filter Lanczos -resize " + std::to_string(c.to_w) + "x" +
                                std::to_string(c.to_h) + "! -depth 8 '" +
                                (dir / "out.ppm").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string theirs = kf_slurp(dir / "out.ppm");
    const std::string header =
        "P6\n" + std::to_string(c.to_w) + " " + std::to_string(c.to_h) + "\n255\n";
    // The pixels are found by the length of this header, so a header written in another way has to
    // stop the test here.
    ASSERT_TRUE(theirs.starts_with(header)) << theirs.substr(0, 20);
    const Picture ours = resize_lanczos3(src, c.to_w, c.to_h);
    ASSERT_EQ(ours.width, c.to_w);
    ASSERT_EQ(ours.height, c.to_h);
    double sum = 0;
    int worst = 0;
    const std::size_t pixels = std::size_t(c.to_w) * c.to_h;
    for (std::size_t i = 0; i < pixels; ++i)
      for (int ch = 0; ch < 3; ++ch) {
        // Our picture has four bytes for each pixel and theirs three. Their bytes pass through an
        // unsigned type first, because a plain char may be signed and 200 would then be read as
        // -56.
        const int d = std::abs(int(ours.rgba[i * 4 + ch]) -
                               int(static_cast<std::uint8_t>(theirs[header.size() + i * 3 + ch])));
        sum += d;
        worst = std::max(worst, d);
      }
    // Small differences in rounding are allowed: 1.5 levels on average over all channels, and at
    // most 40 in any single one.
    EXPECT_LT(sum / (pixels * 3.0), 1.5);
    EXPECT_LE(worst, 40);
  }
}

// Takes the rectangle in page units, multiplies it by the scale, cuts it to the frame, refuses a
// crop without content and shrinks a large one.
TEST(DesignerCrop, TheRectangleIsScaledClampedCheckedForBlanknessAndShrunkTo1024) {
  struct Case {
    const char* name;
    Picture frame;
    IframeRect rect;
    double scale;
    std::string error;  // empty: answered
    std::uint32_t width, height;
  };
  // At scale 1.5 the 100x50 rectangle covers 150x75 pixels. The one at x 380 asks for 100 columns
  // of a frame 400 wide and gets 20. The 3000x1000 frame shrinks to 1024 wide, and 1000*1024/3000
  // is 341.3, which gives 341.
  const std::vector<Case> cases = {
      {"scale 1.5", kf_pattern(400, 300), {10, 20, 100, 50}, 1.5, "", 150, 75},
      {"scale 2", kf_pattern(400, 300), {10, 10, 50, 40}, 2.0, "", 100, 80},
      {"an unusable scale counts as 1", kf_pattern(400, 300), {0, 0, 30, 20}, std::nan(""), "", 30, 20},
      {"width 0 cuts one column", kf_pattern(400, 300), {5, 5, 0, 10}, 1.0, "", 1, 10},
      {"past the right edge is shortened", kf_pattern(400, 300), {380, 0, 100, 10}, 1.0, "", 20, 10},
      {"3000x1000 becomes 1024x341", kf_pattern(3000, 1000), {0, 0, 3000, 1000}, 1.0, "", 1024, 341},
      {"1024x1024 is kept", kf_pattern(1024, 1024), {0, 0, 1024, 1024}, 1.0, "", 1024, 1024},
      {"99.49 % near-white is answered", kf_white_share(9949), {0, 0, 100, 100}, 1.0, "", 100, 100},
      {"99.5 % near-white is refused", kf_white_share(9950), {0, 0, 100, 100}, 1.0,
       "designer-capture-degraded: the cropped region is near-uniform WHITE (100x100 at (0,0), "
       "99.50% near-white) — the target area carried no content, so nothing worth reviewing was "
       "captured",
       0, 0},
      {"an origin outside", kf_pattern(400, 300), {400, 0, 10, 10}, 1.0,
       "designer-capture-degraded: crop rect 10x10 at (400,0) has an origin outside the 400x300 "
       "capture, so the requested region lands nowhere in the captured image",
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = compose_designer_capture(c.frame, c.rect, c.scale);
    // For the refused rows the whole sentence is compared, including the size, position and share
    // it reports; width and height are then unused.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->media_type, "image/webp");
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_EQ(got->data.size() % 4, 0u);
  }
}

// A surface that answers as told: never, by dropping the answer, or with a
// white frame (each a window state the real one shows only now and then).
class ScriptedSurface final : public WindowSurface {
 public:
  // The three ways a snapshot can go: no answer at all, an answer that can no longer come, and an
  // answer with a white frame.
  enum class Mode { Never, Drop, White };
  explicit ScriptedSurface(Mode mode) : mode_(mode) {}
  Result<void> snapshot(PictureDone done) override {
    // Keeping the callback alive is what makes this a wait without end. In Drop mode it is
    // destroyed when the call returns, and the waiting side notices that at once.
    if (mode_ == Mode::Never) kept_ = std::move(done);
    // The answer is given from inside this very call, before the caller has begun to wait for it.
    if (mode_ == Mode::White) done(kf_white_share(10000));
    // Success here means only that the request was accepted; the picture itself arrives through
    // the callback.
    return {};
  }
  // The second way to get a picture is white as well, so the keyframe test can show that this
  // frame is not refused.
  Result<Picture> client_area() override { return kf_white_share(10000); }
  Result<double> scale_factor() override { return 1.0; }

 private:
  Mode mode_;
  PictureDone kept_;
};

TEST(PreviewCapture, ATimeOutADroppedAnswerAndAWhiteFrameEachFailWithTheirTexts) {
  rt::Runtime runtime(2);
  struct Case {
    ScriptedSurface::Mode mode;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {ScriptedSurface::Mode::Never,
            "CapturePreview timed out (no frame within 3s — main-thread pump wedged, or "
            "completion handler never fired)"},
           {ScriptedSurface::Mode::Drop, "CapturePreview channel dropped before completion"},
           {ScriptedSurface::Mode::White,
            "CapturePreview completed but the frame is near-uniform WHITE (100x100, 100.00% "
            "near-white) — renderer likely occlusion-throttled (window minimized); check that "
            "additionalBrowserArgs carries --disable-features=CalculateNativeWindowOcclusion"}}) {
    // A new surface for each row, so that a callback kept by one row cannot reach into the next.
    auto surface = std::make_shared<ScriptedSurface>(c.mode);
    // The wait is cut to 50 milliseconds to keep the test short, while the sentence names 3s
    // whatever limit was passed in.
    auto got = rt::test::run_within(
        runtime, capture_preview_image(surface, std::chrono::milliseconds(50)), std::chrono::seconds(10));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.text);
  }
  // A keyframe keeps the fallback's frame even when it is white too.
  auto kept = rt::test::run_within(
      runtime,
      capture_window_picture(std::make_shared<ScriptedSurface>(ScriptedSurface::Mode::White),
                             "time-machine capture"),
      std::chrono::seconds(10));
  ASSERT_TRUE(kept) << kept.error().message();
  // All pixels are white, so the snapshot was refused and what came back is the fallback's frame.
  EXPECT_EQ(near_white_fraction(*kept).fraction, 1.0);
  // Without a window the commands refuse.
  auto none = rt::test::run_within(
      runtime, quillbark_capture_for_designer(std::make_shared<WindowPictures>(), {}),
      std::chrono::seconds(10));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "current webview is not a WebviewWindow");
}

// The setting for the tests with projects: a new data folder and database, the time machine
// commands, and the states that those commands share with the tests.
class KeyframeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a child process that has already ended then returns an error instead of killing
    // the test program.
    process::ignore_sigpipe();
    ASSERT_TRUE(db::migrate_database(db_path_));
    // The commands find these objects through the shell, and the fixture keeps its own pointers to
    // the same ones. That is how a lease taken, a session inserted or a peek installed by a test
    // takes effect inside a command.
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(admission_));
    ASSERT_TRUE(shell_->managed.put(agents_));
    ASSERT_TRUE(shell_->managed.put(state_));
    commands::register_time_machine_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  // The id is bound once and used for the name as well. The captures and commands below are then
  // called with this id.
  void register_project(const std::string& id, const fs::path& path) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO projects (id, name, path) VALUES (?1, ?1, ?2)"));
      TRY(s.bind(1, id));
      TRY(s.bind(2, path.string()));
      return s.run();
    }));
  }
  // Runs plain SQL on the test database, for rows and triggers that no command would produce.
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); }));
  }

  // Pins a keyframe without a window, as the picture is handed in. The default is 320x240, which
  // has the same 4:3 shape as the 240x180 thumbnail.
  Result<KeyframeRow> capture(const std::string& project, const fs::path& folder,
                              Picture picture = kf_pattern(320, 240),
                              std::optional<IframeRect> rect = std::nullopt) {
    CapturePayload payload{.project_id = project, .project_path = folder.string(),
                           .iframe_rect = rect};
    return rt::test::run_within(runtime_, pin_keyframe_commit(pool_, payload, std::move(picture)),
                                std::chrono::seconds(40));
  }

  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args, std::chrono::seconds(30));
  }
  // The refusal must be a failure whose JSON is a string; the text inside is returned. Any other
  // JSON comes back raw, so that a mismatch can be read in the test's output.
  std::string error_of(const std::string& name, const std::string& args) {
    test::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    return json::from_value<std::string>(json::parse(a.json).value()).value_or(a.json);
  }
  // Builds the arguments shared by restore in place and rewind. Nothing is escaped, so ids and
  // paths must hold no quotes or backslashes.
  static std::string payload(const std::string& id, const std::string& project,
                             const fs::path& folder) {
    return R"({"payload":{"keyframe_id":")" + id + R"(","project_id":")" + project +
           R"(","project_path":")" + folder.string() + R"("}})";
  }

  // Declared first because the members below take their paths from it. Destruction runs in
  // reverse, so the pool is closed before the folder goes.
  test::TempDir data_;
  test::ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  fs::path db_path_ = data_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<gsd::GsdAdmission> admission_ = std::make_shared<gsd::GsdAdmission>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  // Holds the open peek, if there is one; the tests install a session here and ask afterward
  // whether it is gone.
  std::shared_ptr<TimeMachineState> state_ = std::make_shared<TimeMachineState>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

// What the window showed is what comes back: an uncommitted edit made by a
// shell and an untracked file are in the keyframe; restore in place and
// rewind both give them back.
TEST_F(KeyframeCommandsTest, UncommittedAndUntrackedWorkComesBackThroughRestoreInPlaceAndRewind) {
  test::GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.write(".gitignore", "ignored.log\n");
  const std::string base = repo.commit_all("base");
  register_project("p1", repo.root());
  kf_sh(repo.root(), "sh -c 'echo edited > a.txt'");
  repo.write("new.txt", "untracked\n");
  repo.write("ignored.log", "noise\n");

  auto row = capture("p1", repo.root());
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->git_commit_sha, base);
  EXPECT_EQ(row->id.size(), 36u);
  EXPECT_TRUE(row->captured_at.ends_with("+00:00")) << row->captured_at;
  // The ref points straight at a tree and not at a commit. While it exists, git does not throw the
  // keyframe's content away as unreachable.
  EXPECT_EQ(repo.git({"cat-file", "-t", "refs/quillbark/keyframes/" + row->id}), "tree");
  EXPECT_EQ(repo.git({"show", row->git_tree_sha + ":a.txt"}), "edited");
  EXPECT_EQ(repo.git({"show", row->git_tree_sha + ":new.txt"}), "untracked");
  // A non-zero status means that the tree has no such entry: ignored files are not part of a
  // keyframe.
  EXPECT_NE(repo.git_status({"cat-file", "-e", row->git_tree_sha + ":ignored.log"}).status, 0);
  // The user's index is untouched by the capture.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), " M a.txt\n?? new.txt");
  // The thumbnail is a 240x180 WebP in the project's thumbnail folder.
  EXPECT_EQ(fs::path(row->thumbnail_path),
            data_ / "Quillbark" / "time-machine" / "p1" / (row->id + ".webp"));
  const std::string webp = kf_slurp(row->thumbnail_path);
  // Decoding the file shows that it really is a WebP picture and gives the size to check.
  auto decoded = decode_webp(std::span(reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 240u);
  EXPECT_EQ(decoded->height, 180u);

  test::Answer listed = call("time_machine_list_keyframes", R"({"projectId":"p1"})");
  ASSERT_TRUE(listed.ok) << listed.json;
  // The listing must repeat the very row that the capture returned, field for field, so the two
  // cannot drift apart.
  EXPECT_EQ(listed.json, "[" + json::to_string(*row) + "]");
  EXPECT_NE(listed.json.find(R"("label":null)"), std::string::npos);

  // Later work on both files, then back in place.
  repo.write("a.txt", "later\n");
  repo.write("new.txt", "later untracked\n");
  // Taken right before the restore, to show that bringing files back leaves the index entries
  // alone.
  const std::string index_before = repo.git({"ls-files", "-s"});
  test::Answer restored = call("time_machine_restore_in_place", payload(row->id, "p1", repo.root()));
  ASSERT_TRUE(restored.ok) << restored.json;
  // The folder held later work, so it was stashed first and the answer names the stash the user
  // can get it back from.
  EXPECT_EQ(restored.json, R"({"restored_tree_sha":")" + row->git_tree_sha +
                               R"(","stashed":true,"stash_ref":"stash@{0}"})");
  EXPECT_EQ(repo.read("a.txt"), "edited\n");
  EXPECT_EQ(repo.read("new.txt"), "untracked\n");
  // Restoring in place moves neither HEAD nor the branch; only the files change. This is the
  // difference from the rewind further down.
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), base);
  EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  // The index holds the same entries as before: nothing restaged or added.
  EXPECT_EQ(repo.git({"ls-files", "-s"}), index_before);
  EXPECT_EQ(repo.git({"show", "stash@{0}:a.txt"}), "later");
  // git keeps the untracked files of a stash in its third parent, which is why new.txt is looked
  // up under ^3.
  EXPECT_EQ(repo.git({"show", "stash@{0}^3:new.txt"}), "later untracked");

  // From a clean tree, a rewind makes a branch of the keyframe's tree on top
  // of the keyframe's commit.
  kf_sh(repo.root(), "git checkout -q -- . && git clean -qfd -e ignored.log");
  // An untracked file the keyframe does not hold stays in sight, so it does
  // not stop the rewind.
  repo.write("scratch.txt", "mine\n");
  test::Answer rewound = call("time_machine_rewind_to", payload(row->id, "p1", repo.root()));
  ASSERT_TRUE(rewound.ok) << rewound.json;
  auto reply = json::parse(rewound.json);
  ASSERT_TRUE(reply && reply->is_object());
  const std::string branch(reply->as_object().at("branch_name").as_string());
  // The name ends with the first 8 characters of the keyframe's id; the part between is worked out
  // from the time of the rewind.
  EXPECT_TRUE(branch.starts_with("quillbark/keyframe-")) << branch;
  EXPECT_TRUE(branch.ends_with("-" + row->id.substr(0, 8))) << branch;
  EXPECT_FALSE(reply->as_object().contains("milestone"));
  EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/" + branch);
  // Together these two lines say that the rewind added exactly one commit: it has the keyframe's
  // tree and sits directly on the commit the keyframe was taken at.
  EXPECT_EQ(repo.git({"rev-parse", "HEAD^{tree}"}), row->git_tree_sha);
  EXPECT_EQ(repo.git({"rev-parse", "HEAD^"}), base);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Quillbark keyframe rewind to " + row->id);
  EXPECT_EQ(repo.read("a.txt"), "edited\n");
  EXPECT_EQ(repo.read("new.txt"), "untracked\n");
  // The old branch still points where it did, so the user can go back to it.
  EXPECT_EQ(repo.git({"rev-parse", "main"}), base);
  EXPECT_EQ(repo.read("scratch.txt"), "mine\n");
}

// Each row meets another obstacle, and after each one the files, HEAD, the stash and the branches
// must be as they were before.
TEST_F(KeyframeCommandsTest, TheRefusalsOfRewindAndRestoreInPlaceChangeNothing) {
  test::GitRepo repo;
  repo.write("a.txt", "one\n");
  const std::string base = repo.commit_all("base");
  register_project("p1", repo.root());
  test::GitRepo other;
  // A second project, used to show that a keyframe is looked up by its id and its project
  // together.
  register_project("p2", other.root());
  auto row = capture("p1", repo.root());
  ASSERT_TRUE(row) << row.error().message();
  // A keyframe whose tree this repository never had, and one naming a blob.
  exec("INSERT INTO keyframes (id, project_id, git_commit_sha, git_tree_sha, thumbnail_path) "
       "VALUES ('gone', 'p1', '" + base + "', '1111111111111111111111111111111111111111', 'x')");
  // A full object name has 40 hex digits. The object exists in the repository but is a file's
  // content, so it passes the test for existence and must fail the one for its type.
  const std::string blob = repo.git({"rev-parse", "HEAD:a.txt"}).substr(0, 40);
  exec("INSERT INTO keyframes (id, project_id, git_commit_sha, git_tree_sha, thumbnail_path) "
       "VALUES ('blob', 'p1', '" + base + "', '" + blob + "', 'x')");
  // Changed after the capture, so that the rewind has something to refuse and the loop can see
  // whether any command touched it.
  repo.write("a.txt", "dirty\n");
  const std::string dirty_status = repo.git({"status", "--porcelain"});
  const fs::path git_dir = repo / ".git";

  auto agents = agents_;
  struct Case {
    const char* name;
    // Creates the obstacle and returns its owner. A null function leaves the refusal to the
    // arguments alone.
    std::function<std::any()> hold;
    std::string command, args, text;
  };
  const std::string rip = "time_machine_restore_in_place";
  const std::string rw = "time_machine_rewind_to";
  // Makes a function that puts a file or folder of this name into .git, as git does while a merge,
  // rebase or revert is under way. The name is kept as a bare pointer, which is fine for the
  // literals passed in here.
  auto marker = [git_dir](const char* name, bool folder) {
    return [git_dir, name, folder] {
      if (folder)
        fs::create_directories(git_dir / name);
      else
        std::ofstream(git_dir / name) << "0000000000000000000000000000000000000000\n";
      // The deleter runs although the pointer is null, and removes the marker when the row is
      // done, so that the next row does not stumble over it.
      return std::any(std::shared_ptr<void>(nullptr, [git_dir, name](void*) {
        fs::remove_all(git_dir / name);
      }));
    };
  };
  const std::string in_progress =
      " present) - resolve or abort it before restore-in-place (aborted before any change)";
  // A "*" in an expected text stands for words that git itself writes and that can differ between
  // its versions.
  std::vector<Case> cases = {
      {"another project's id", nullptr, rip, payload(row->id, "p2", repo.root()),
       "lookup keyframe: no rows returned by a query that expected to return at least one row"},
      {"another project's id, rewind", nullptr, rw, payload(row->id, "p2", repo.root()),
       "lookup keyframe: no rows returned by a query that expected to return at least one row"},
      {"a merge", marker("MERGE_HEAD", false), rip, payload(row->id, "p1", repo.root()),
       "preflight: a merge/rebase/cherry-pick is in progress (MERGE_HEAD" + in_progress},
      {"a rebase", marker("rebase-merge", true), rip, payload(row->id, "p1", repo.root()),
       "preflight: a merge/rebase/cherry-pick is in progress (rebase-merge" + in_progress},
      {"a revert", marker("REVERT_HEAD", false), rip, payload(row->id, "p1", repo.root()),
       "preflight: a merge/rebase/cherry-pick is in progress (REVERT_HEAD" + in_progress},
      {"a missing tree", nullptr, rip, payload("gone", "p1", repo.root()),
       // git's own words stand between the two parts.
       "preflight: keyframe tree 1111111111111111111111111111111111111111 does not resolve in "
       "this repo: fatal: *(aborted before any change)"},
      {"a blob", nullptr, rip, payload("blob", "p1", repo.root()),
       "preflight: keyframe object " + blob + " is a blob not a tree (aborted before any change)"},
      {"a dirty tree, rewind", nullptr, rw, payload(row->id, "p1", repo.root()),
       std::string(kRewindDirtyText)},
      {"another lease holder", [this] {
         // The lease sits behind a shared pointer because std::any asks for a copyable value. It
         // is given back when that pointer goes.
         return std::any(
             std::make_shared<gsd::AdmissionLease>(*gsd::take_admission_lease(admission_, "p1")));
       }, rip, payload(row->id, "p1", repo.root()), std::string(kKeyframeBusyText)},
      {"another lease holder, rewind", [this] {
         return std::any(
             std::make_shared<gsd::AdmissionLease>(*gsd::take_admission_lease(admission_, "p1")));
       }, rw, payload(row->id, "p1", repo.root()), std::string(kKeyframeBusyText)},
  };
  // Both commands must refuse while an agent's turn is running in the project, so the same row is
  // added once for each.
  for (const std::string& command : {rip, rw})
    cases.push_back({"a live turn",
                     [agents] {
                       auto s = std::make_shared<agents::LiveSession>();
                       s->project_id = "p1";
                       s->busy->store(true);
                       agents->sessions->insert("turn", s);
                       return std::any(std::shared_ptr<void>(
                           nullptr, [agents](void*) { agents->sessions->remove("turn"); }));
                     },
                     command, payload(row->id, "p1", repo.root()), std::string(kKeyframeTurnText)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.command);
    // Keeps the obstacle in place during the command and the checks after it, and takes it away at
    // the end of the pass.
    std::any held = c.hold ? c.hold() : std::any();
    const std::string got = error_of(c.command, c.args);
    // With a "*" the answer must begin with the part before it and end with the part after it;
    // otherwise the whole text must be equal.
    if (const auto star = c.text.find('*'); star != std::string::npos) {
      EXPECT_TRUE(got.starts_with(c.text.substr(0, star)) && got.ends_with(c.text.substr(star + 1)))
          << got;
    } else {
      EXPECT_EQ(got, c.text);
    }
    EXPECT_EQ(repo.git({"status", "--porcelain"}), dirty_status);
    EXPECT_EQ(repo.read("a.txt"), "dirty\n");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), base);
    // A restore in place stashes the user's work and a rewind makes a branch. An empty list of
    // each shows that the refusal came before these steps.
    EXPECT_EQ(repo.git({"stash", "list"}), "");
    EXPECT_EQ(repo.git({"for-each-ref", "refs/heads/quillbark/"}), "");
  }
  test::TempDir plain;
  register_project("p3", plain.path());
  // The made-up commit and tree names do not matter, because the folder is no repository and the
  // check fails before they are used.
  exec("INSERT INTO keyframes (id, project_id, git_commit_sha, git_tree_sha, thumbnail_path) "
       "VALUES ('k3', 'p3', 'c', 't', 'x')");
  EXPECT_TRUE(error_of(rip, payload("k3", "p3", plain.path()))
                  .starts_with("preflight: not a git repository or git unavailable: "));
  // Every lease was given back.
  EXPECT_TRUE(gsd::take_admission_lease(admission_, "p1").has_value());
}

// The rewind's own git steps: an existing branch is never moved, a checkout
// git refuses leaves the new branch for the user to finish by hand, and a
// repository with no identity anywhere commits as the studio; a rewind ends
// the open peek.
TEST_F(KeyframeCommandsTest, ARewindNeverMovesABranchKeepsARefusedCheckoutsBranchAndHasAnIdentity) {
  test::GitRepo repo;
  repo.write("a.txt", "one\n");
  const std::string base = repo.commit_all("base");
  register_project("p1", repo.root());
  repo.write("b.txt", "keyframe's\n");
  auto row = capture("p1", repo.root());
  ASSERT_TRUE(row) << row.error().message();
  // Taken away again, so that the keyframe holds a file that the folder does not have.
  fs::remove(repo / "b.txt");

  // Every name a rewind in the next seconds could take already exists.
  const auto now = std::chrono::system_clock::now();
  // The name contains the time to the second, and the test cannot know when the command will pick
  // it. It therefore takes 22 names, from one second back to 20 seconds ahead.
  for (int s = -1; s <= 20; ++s)
    repo.git({"branch", rewind_branch_name(now + std::chrono::seconds(s), row->id)});
  const std::string taken = error_of("time_machine_rewind_to", payload(row->id, "p1", repo.root()));
  EXPECT_TRUE(taken.starts_with("update-ref refs/heads/quillbark/keyframe-")) << taken;
  EXPECT_TRUE(taken.ends_with(" (T-14-04: refusing to overwrite existing branch — branch names "
                              "include timestamp+UUID short-id so this should never collide)"))
      << taken;
  const std::string heads =
      repo.git({"for-each-ref", "--format=%(objectname)", "refs/heads/quillbark/"});
  // Each line is a 40-digit name and a line break, so the lines start 41 characters apart. All the
  // branches must still point at the first commit.
  for (std::size_t at = 0; at < heads.size(); at += 41) EXPECT_EQ(heads.substr(at, 40), base);
  EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
  // Clears the planted branches, so that the next rewind finds its name free and the listing after
  // it shows a single branch.
  kf_sh(repo.root(), "git for-each-ref --format='delete %(refname)' refs/heads/quillbark/ | "
                     "git update-ref --stdin");

  // An untracked file the keyframe holds too: git's checkout refuses it.
  repo.write("b.txt", "mine\n");
  const std::string refused =
      error_of("time_machine_rewind_to", payload(row->id, "p1", repo.root()));
  // The checkout failed after the branch was made, so exactly one branch is listed here, and its
  // name has to appear in the message.
  const std::string branch = repo.git({"for-each-ref", "--format=%(refname:short)",
                                       "refs/heads/quillbark/"});
  ASSERT_TRUE(branch.starts_with("quillbark/keyframe-")) << branch;
  EXPECT_TRUE(refused.starts_with("git checkout " + branch + ": ")) << refused;
  EXPECT_TRUE(refused.ends_with(" (branch ref was created successfully — recover with `git "
                                "checkout " + branch + "`)"))
      << refused;
  EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(repo.read("b.txt"), "mine\n");
  // The branch already holds the whole keyframe, so checking it out by hand later is all that is
  // left to do.
  EXPECT_EQ(repo.git({"rev-parse", branch + "^{tree}"}), row->git_tree_sha);
  fs::remove(repo / "b.txt");
  // The capital -D is needed because the branch has a commit that main does not contain. The file
  // is removed as well, so that the next rewind is not refused.
  kf_sh(repo.root(), "git branch -q -D '" + branch + "'");

  // No identity in the repository, the user's or the system's settings.
  test::TempDir home;
  // The path names a file that does not exist, so git finds no user settings at all.
  test::ScopedEnv global{"GIT_CONFIG_GLOBAL", (home / "none").string()};
  test::ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
  // git falls back on this variable when no address is configured, so it has to be unset too.
  test::ScopedEnv email{"EMAIL", std::nullopt};
  // An identity exported to this process would outrank every setting.
  test::ScopedEnv author_name{"GIT_AUTHOR_NAME", std::nullopt};
  test::ScopedEnv author_email{"GIT_AUTHOR_EMAIL", std::nullopt};
  test::ScopedEnv committer_name{"GIT_COMMITTER_NAME", std::nullopt};
  test::ScopedEnv committer_email{"GIT_COMMITTER_EMAIL", std::nullopt};
  // An open peek, whichever project it shows, ends with the rewind.
  const fs::path peek = data_ / "Quillbark" / "peek-worktrees" / "p2";
  fs::create_directories(peek);
  bool stopped = false;
  auto server = std::shared_ptr<void>(nullptr, [&](void*) { stopped = true; });
  // The peek belongs to project p2 although the rewind is for p1, which shows that the project
  // makes no difference.
  state_->install(PeekSession{.keyframe_id = "k", .project_id = "p2", .peek_path = peek,
                              .dev_server = std::move(server), .port = 1});
  test::Answer rewound = call("time_machine_rewind_to", payload(row->id, "p1", repo.root()));
  ASSERT_TRUE(rewound.ok) << rewound.json;
  // Author and committer are both checked, since git takes them from separate settings.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae> %cn <%ce>"}),
            "Quillbark <checkpoint@quillbark.invalid> Quillbark <checkpoint@quillbark.invalid>");
  EXPECT_EQ(repo.read("b.txt"), "keyframe's\n");
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(state_->has_peek());
  EXPECT_FALSE(fs::exists(peek));

  // The repository's own identity, when it has one, authors the commit.
  repo.git({"checkout", "-q", "main"});
  // The identity is written to this repository's own settings, while the variables above still
  // hide the others. The new file c.txt makes the second keyframe differ from the first.
  kf_sh(repo.root(), "rm -f b.txt && git config user.name Someone && git config user.email "
                     "someone@example.invalid && echo theirs > c.txt");
  auto second = capture("p1", repo.root());
  ASSERT_TRUE(second) << second.error().message();
  // Left in place, this untracked file would stop the checkout, as b.txt did earlier.
  fs::remove(repo / "c.txt");
  test::Answer own = call("time_machine_rewind_to", payload(second->id, "p1", repo.root()));
  ASSERT_TRUE(own.ok) << own.json;
  EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae> %cn <%ce>"}),
            "Someone <someone@example.invalid> Someone <someone@example.invalid>");
}

// A card's anchor follows its newest commit and never goes back to an older
// one; a blank card names no anchor.
TEST_F(KeyframeCommandsTest, ACardAnchorOnlyMovesForward) {
  test::GitRepo repo;
  repo.write("a.txt", "one\n");
  const std::string older = repo.commit_all("older");
  repo.write("a.txt", "two\n");
  const std::string newer = repo.commit_all("newer");
  register_project("p1", repo.root());
  // Captures for one card at whatever commit is checked out. The ASSERT inside ends just this
  // lambda, and the failure still counts for the test.
  auto capture_for = [&](const std::string& card) {
    CapturePayload request{.project_id = "p1", .project_path = repo.root().string(),
                           .card_id = card};
    auto row = rt::test::run_within(
        runtime_, pin_keyframe_commit(pool_, request, kf_pattern(64, 48)), std::chrono::seconds(40));
    ASSERT_TRUE(row) << row.error().message();
  };
  const auto anchors = [&] {
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname)",
                     "refs/quillbark/card-anchors/"});
  };
  // `head` is checked out before the capture, and `anchors` is the full list of anchor refs
  // expected after it. The steps build on one another, so their order matters.
  struct Step {
    const char* name;
    std::string head, card, anchors;
  };
  // The blanks around " card-1 " are cut off before the name is used in a ref. A card of blanks
  // alone has nothing left and adds no ref, so the list stays as the step before left it.
  for (const Step& s : std::vector<Step>{
           {"first capture", older, " card-1 ", "refs/quillbark/card-anchors/card-1 " + older},
           {"a newer commit moves it", newer, "card-1", "refs/quillbark/card-anchors/card-1 " + newer},
           {"an older commit leaves it", older, "card-1",
            "refs/quillbark/card-anchors/card-1 " + newer},
           {"a blank card writes none", older, "  ", "refs/quillbark/card-anchors/card-1 " + newer},
       }) {
    SCOPED_TRACE(s.name);
    // A capture records the commit that HEAD points at, so moving HEAD is how a step chooses
    // between the older and the newer commit.
    repo.git({"checkout", "-q", "--detach", s.head});
    capture_for(s.card);
    EXPECT_EQ(anchors(), s.anchors);
  }
}

TEST_F(KeyframeCommandsTest, AFailedInsertLeavesNoThumbnailRefOrAnchor) {
  test::GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("base");
  register_project("p1", repo.root());
  // The trigger makes the insert fail inside SQLite while git and the disk still work, so whatever
  // the capture had already written there has to be taken back.
  exec("CREATE TRIGGER no_keyframes BEFORE INSERT ON keyframes BEGIN SELECT RAISE(ABORT, 'full'); END");
  CapturePayload request{.project_id = "p1", .project_path = repo.root().string(),
                         .card_id = std::string(" card-1 ")};
  auto row = rt::test::run_within(runtime_, pin_keyframe_commit(pool_, request, kf_pattern(64, 48)),
                                  std::chrono::seconds(40));
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().message().starts_with("INSERT keyframe: ")) << row.error().message();
  // This prefix covers both the keyframe refs and the card anchors, so one listing checks the two.
  EXPECT_EQ(repo.git({"for-each-ref", "refs/quillbark/"}), "");
  std::error_code ec;
  // With an error code this call answers false for a folder that is missing, so the check also
  // asks that the folder itself is still there.
  EXPECT_TRUE(fs::is_empty(data_ / "Quillbark" / "time-machine" / "p1", ec));

  test::TempDir plain;
  // Outside a repository the capture stops at git's first answer, and the project's thumbnail
  // folder must still be empty after it.
  auto outside = capture("p1", plain.path());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message().starts_with("rev-parse HEAD^{tree}: ")) << outside.error().message();
  EXPECT_TRUE(fs::is_empty(data_ / "Quillbark" / "time-machine" / "p1", ec));
}

// One planted keyframe: how long before the fixed moment it was captured, and whether it should
// still be live after the sweep. A negative age lies in the future.
struct EvictCase {
  const char* name;
  const char* project;
  std::chrono::seconds age;
  bool live_after;
};

// Up to a day old, keyframes all stay. After that the newest of each hour stays, from 7 days on
// the newest of each day, and from 30 days on none. The rule is applied to each project by itself.
TEST_F(KeyframeCommandsTest, EvictionThinsEachProjectByAgeAndHardDeletesWithRefsAndThumbnails) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  test::GitRepo repo_a;
  repo_a.write("a.txt", "a\n");
  repo_a.commit_all("a");
  test::GitRepo repo_b;
  repo_b.write("b.txt", "b\n");
  repo_b.commit_all("b");
  register_project("pa", repo_a.root());
  register_project("pb", repo_b.root());
  // A fixed "now" at the top of a UTC day, so hour and day buckets are plain.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 6 / 15) + hours(12);
  // The fixed moment is 12:00 UTC on 15 June 2026. Going back 48 hours and 1, 20 or 40 minutes
  // gives 11:59, 11:40 and 11:20 on 13 June, all in one hour, so only the first stays. Going back
  // 240 and 241 hours gives 12:00 and 11:00 on 5 June, the same day, so the second goes.
  const std::vector<EvictCase> cases = {
      {"fresh", "pa", seconds(hours(1)), true},
      {"2 days, newest of its hour", "pa", seconds(hours(48) + minutes(1)), true},
      {"2 days, same hour", "pa", seconds(hours(48) + minutes(20)), false},
      {"2 days, same hour again", "pa", seconds(hours(48) + minutes(40)), false},
      {"2 days, same hour, other project", "pb", seconds(hours(48) + minutes(30)), true},
      {"exactly 24 h: hour rule, first in its hour", "pa", seconds(hours(24)), true},
      {"10 days, newest of its day", "pa", seconds(hours(240)), true},
      {"10 days, same day", "pa", seconds(hours(241)), false},
      {"10 days, same day, other project", "pb", seconds(hours(242)), true},
      {"exactly 7 days: day rule, first in its day", "pb", seconds(hours(24 * 7)), true},
      {"7 days and an hour: that day's second", "pb", seconds(hours(24 * 7 + 1)), false},
      {"exactly 30 days", "pa", seconds(hours(24 * 30)), false},
      {"in the future", "pa", seconds(-3600), true},
  };
  // Names the rows k0, k1 and so on in table order. The checking loop counts again from 0 to find
  // the same rows.
  int n = 0;
  for (const EvictCase& c : cases) {
    exec(fmt::format("INSERT INTO keyframes (id, project_id, git_commit_sha, git_tree_sha, "
                     "thumbnail_path, captured_at) VALUES ('k{}', '{}', 'c', 't', 'x', '{}')",
                     n++, c.project, rfc3339_utc(now - c.age)));
  }
  // A date that cannot be read must not make the whole sweep fail.
  exec("INSERT INTO keyframes (id, project_id, git_commit_sha, git_tree_sha, thumbnail_path, "
       "captured_at) VALUES ('bad', 'pa', 'c', 't', 'x', 'yesterday')");
  auto swept = rt::test::run_within(runtime_, sweep_keyframes(pool_, now), std::chrono::seconds(30));
  ASSERT_TRUE(swept) << swept.error().message();
  // The sweep answers with the bytes that the thumbnails take up on disk. The planted rows have no
  // files, so that is 0.
  EXPECT_EQ(*swept, 0u);
  n = 0;
  for (const EvictCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto deleted = pool_.run_sync([&](db::Connection& conn) {
      // The query gives 1 for a row that is still live, so the value is compared with live_after
      // directly, whatever the variable is called.
      return conn.query_int64(fmt::format(
          "SELECT deleted_at IS NULL FROM keyframes WHERE id = 'k{}'", n));
    });
    ++n;
    // There are two layers to check: the query may have failed, and it may have found no row.
    ASSERT_TRUE(deleted && *deleted);
    EXPECT_EQ(**deleted == 1, c.live_after);
  }

  // Hard delete: a row soft-deleted 61 minutes ago goes with its thumbnail
  // and ref; one of 59 minutes stays; a thumbnail path outside the folder is
  // left alone.
  auto old_row = capture("pa", repo_a.root());
  auto young_row = capture("pa", repo_a.root());
  ASSERT_TRUE(old_row && young_row);
  test::TempDir elsewhere;
  // A row can name any path, and this one lies outside the thumbnail folder. The file must survive
  // even though its row is deleted.
  const fs::path foreign = elsewhere / "keep.webp";
  std::ofstream(foreign) << "not ours";
  exec("INSERT INTO keyframes (id, project_id, git_commit_sha, git_tree_sha, thumbnail_path, "
       "deleted_at) VALUES ('foreign', 'pa', 'c', 't', '" + foreign.string() + "', '" +
       rfc3339_utc(now - minutes(61)) + "')");
  exec("UPDATE keyframes SET deleted_at = '" + rfc3339_utc(now - minutes(61)) + "' WHERE id = '" +
       old_row->id + "'");
  exec("UPDATE keyframes SET deleted_at = '" + rfc3339_utc(now - minutes(59)) + "' WHERE id = '" +
       young_row->id + "'");
  swept = rt::test::run_within(runtime_, sweep_keyframes(pool_, now), std::chrono::seconds(30));
  ASSERT_TRUE(swept) << swept.error().message();
  // Only the younger thumbnail is left in the folder, so the total is exactly its size.
  EXPECT_EQ(*swept, fs::file_size(young_row->thumbnail_path));
  EXPECT_FALSE(fs::exists(old_row->thumbnail_path));
  EXPECT_TRUE(fs::exists(young_row->thumbnail_path));
  EXPECT_TRUE(fs::exists(foreign));
  // The ref of the older keyframe has gone along with its row, which leaves its tree free for git
  // to clear away.
  EXPECT_EQ(repo_a.git({"for-each-ref", "--format=%(refname)", "refs/quillbark/keyframes/"}),
            "refs/quillbark/keyframes/" + young_row->id);
  auto remaining = pool_.run_sync([&](db::Connection& conn) {
    return conn.query_int64("SELECT count(*) FROM keyframes WHERE id IN ('foreign', '" +
                            old_row->id + "', '" + young_row->id + "')");
  });
  ASSERT_TRUE(remaining && *remaining);
  // Of the three rows only the younger one is left. The row with the outside path was deleted too,
  // though its file was kept.
  EXPECT_EQ(**remaining, 1);
}

TEST_F(KeyframeCommandsTest, TheEvictionWarnsOnlyPastOneGibibyte) {
  auto sink = std::make_shared<test::RecordingEventSink>();
  events::attach_sink(sink);
  const fs::path folder = data_ / "Quillbark" / "time-machine" / "p1";
  // No row names the file put here, so the total must come from what lies in the folder and not
  // from the table.
  fs::create_directories(folder);
  const auto now = std::chrono::system_clock::now();
  // The first pass is exactly at the limit and must stay silent; the second is one byte over it.
  for (const std::uint64_t extra : {0ULL, 1ULL}) {
    // A sparse file: its length counts, no disk is used.
    std::ofstream(folder / "big.webp").close();
    fs::resize_file(folder / "big.webp", kEvictionWarningBytes + extra);
    auto swept = rt::test::run_within(runtime_, sweep_keyframes(pool_, now), std::chrono::seconds(30));
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, kEvictionWarningBytes + extra);
  }
  // Detached before the events are read, so the command at the end adds nothing to this list and
  // no event reaches the sink after the test.
  events::detach_sink(sink.get());
  const auto got = sink->snapshot();
  // Two sweeps and one event: the one with 1073741825 bytes, which is 2^30 + 1.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "time-machine:eviction-warning");
  EXPECT_EQ(got[0].second, R"({"total_bytes":1073741825})");
  test::Answer none = call("time_machine_evict_now", "{}");
  EXPECT_TRUE(none.ok) << none.json;
}

TEST_F(KeyframeCommandsTest, TheStartUpSweepRemovesStalePeeksWithoutReachingThroughTheirLinks) {
  test::GitRepo repo;
  repo.write("a.txt", "keep me\n");
  const std::string base = repo.commit_all("base");
  const fs::path root = data_ / "Quillbark" / "peek-worktrees";
  // One a real worktree of the project, one no repository knows; both hold a
  // link into the project folder.
  fs::create_directories(root);
  repo.git({"worktree", "add", "--detach", (root / "known").string(), base});
  // A delete that followed this link would empty the project itself, and the check on a.txt
  // further down would then fail.
  fs::create_symlink(repo.root(), root / "known" / "node_modules");
  fs::create_directories(root / "stray" / "deep");
  // The same trap one level deeper, in a folder that no repository knows and that is therefore
  // removed directly from the disk.
  fs::create_symlink(repo.root(), root / "stray" / "deep" / "link");
  // A plain file in this place is no worktree, so the sweep has to leave it alone.
  std::ofstream(root / "a-file") << "x";
  test::GitRepo unrelated;
  unrelated.write("u.txt", "u\n");
  unrelated.commit_all("u");
  test::LogCapture log("info");
  // The unrelated repository comes first in the list, so the sweep must find the true parent and
  // cannot simply take the first entry.
  rt::test::run_within(runtime_, cleanup_stale_peek_worktrees({unrelated.root(), repo.root()}),
                       std::chrono::seconds(60));
  const std::string text = log.text();
  EXPECT_FALSE(fs::exists(root / "known"));
  EXPECT_FALSE(fs::exists(root / "stray"));
  EXPECT_TRUE(fs::exists(root / "a-file"));
  EXPECT_EQ(repo.read("a.txt"), "keep me\n");
  // The log must name the repository that owned the worktree, and say it once.
  EXPECT_EQ(test::LogCapture::count(text, "removed stale peek worktree at " + (root / "known").string() +
                                              " (parent repo " + repo.root().string() + ")"),
            1u);
  EXPECT_EQ(test::LogCapture::count(text, "FS-removed stale peek worktree at " +
                                              (root / "stray").string() +
                                              " (no matching parent repo found)"),
            1u);
  // Deleting the folder is not enough: git also keeps a record of its worktrees, and that must be
  // gone as well.
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("known"), std::string::npos);
}

TEST_F(KeyframeCommandsTest, ResumeLiveDropsTheServerBeforeTheFolderAndASecondResumeDoesNothing) {
  test::GitRepo repo;
  repo.write("a.txt", "a\n");
  const std::string base = repo.commit_all("base");
  const fs::path peek = data_ / "Quillbark" / "peek-worktrees" / "p1";
  fs::create_directories(peek.parent_path());
  repo.git({"worktree", "add", "--detach", peek.string(), base});
  // Set when the server is released, and true only if the worktree's files were still there at
  // that moment.
  bool folder_there_when_stopped = false;
  // The deleter plays the part of the server shutting down. A server that lost its folder while
  // still running is what the order under test prevents.
  auto server = std::shared_ptr<void>(nullptr, [&](void*) {
    folder_there_when_stopped = fs::exists(peek / "a.txt");
  });
  state_->install(PeekSession{.keyframe_id = "k", .project_id = "p1", .peek_path = peek,
                              .dev_server = std::move(server), .port = 1});
  // The first round ends the peek. The second finds none and must give the same answer instead of
  // an error.
  for (int round = 0; round < 2; ++round) {
    test::Answer a = call("time_machine_resume_live",
                          R"({"payload":{"project_path":")" + repo.root().string() + R"("}})");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
  }
  // The server was let go while the folder still existed, and the lines below show that the folder
  // and the session are gone afterward.
  EXPECT_TRUE(folder_there_when_stopped);
  EXPECT_FALSE(fs::exists(peek));
  EXPECT_FALSE(state_->has_peek());
}

}  // namespace
}  // namespace qb::time_machine
