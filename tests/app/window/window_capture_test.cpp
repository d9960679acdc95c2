/*
 * Runs a real window on a virtual X display and takes pictures of it in several ways: from the web
 * view, from the X server, as a stored keyframe and as a designer's crop. The main thread runs the
 * window's loop, a second thread does the checks once the page reports ready, and a third ends the
 * loop if that takes too long. The page shows one red block whose place and colour are known, so
 * sizes, offsets and colours can be compared with fixed numbers.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agents/input/prompt_images.h"
#include "app/context/app_context.h"
#include "app/window/window_shell.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "history/time_machine/window_capture.h"
#include "support/git_repo.h"
#include "support/gtk_env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::shell::capture_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The buffer starts at Brotli's upper bound for this input. The variable size goes in as the room
// available and comes back as the bytes written, and the string is cut to that.
std::string capture_brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Runs `body` in the page on the main thread and waits for its answer.
std::string page_eval(WindowShell& shell, const std::string& body) {
  // The promise is shared because the page may answer after the 20 seconds are over, when this
  // function has already returned. Call it from a thread other than the main one: waiting there
  // would stop the loop that has to run the script.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  run_on_main([&shell, body, promise] {
    shell.run_page_script(body, [promise](std::string v) { promise->set_value(std::move(v)); });
  });
  return future.wait_for(20s) == std::future_status::ready ? future.get() : "timeout";
}

// Points at the red byte of a pixel, four bytes each, row after row: (120, 90) in a picture 240
// wide is at (90 * 240 + 120) * 4 = 86880. The cast widens the product before it can overflow 32
// bits. x and y must lie inside the picture.
const std::uint8_t* capture_pixel(const time_machine::Picture& p, std::uint32_t x, std::uint32_t y) {
  return p.rgba.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
}

// The real window under Xvfb at scale 2: a red 400x300 block on white.
// Its web view's picture, a keyframe of it, the designer's crop of it, and
// a blank page that counts as near-white.
TEST(WindowCapture, TheRunningWindowGivesKeyframesAndTheDesignersCropAndABlankPageIsWhite) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the window stack cannot run under ThreadSanitizer";
#endif
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "no X display and no Xvfb on this machine";
  test::TempDir tmp;
  ASSERT_EQ(test::enter_gtk_test_display(tmp.path()), "");
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("GIO_USE_VFS", "local", 1);
  // Two physical pixels per page pixel: the 400x300 block becomes 800x600 in the pictures, and the
  // doubled numbers below rest on this.
  setenv("GDK_SCALE", "2", 1);
  rt::Runtime runtime(2);
  test::ScopedEnv data_override("QUILLBARK_LOCAL_DATA_OVERRIDE", tmp.path().string());

  const std::string page_text = R"(<!doctype html>
<html><head><style>html,body{margin:0;background:#fff}
#game{position:absolute;left:0;top:0;width:400px;height:300px;background:rgb(200,30,30)}</style>
<script type="module" src="/assets/probe.js"></script></head><body><div id="game"></div></body></html>)";
  // The second callback runs one frame after the first, so the page has had a frame to paint the
  // block before ready is sent.
  const std::string module_text = R"(
const ipc = window.__quillbark_ipc;
requestAnimationFrame(() => requestAnimationFrame(() =>
  ipc.post(JSON.stringify({ kind: "invoke", id: 1, cmd: "ready", args: {} }))));
)";
  const std::string page = capture_brotli(page_text);
  const std::string module = capture_brotli(module_text);
  // The hash is taken from the plain text, while the entries hold the compressed bytes and the
  // plain length. The entries and hashes only point into these strings, which must live as long as
  // they are in use.
  const std::string module_hash = context::script_hash(module_text);
  const context::AssetEntry entries[] = {
      {"/assets/probe.js", {reinterpret_cast<const unsigned char*>(module.data()), module.size()},
       module_text.size()},
      {"/index.html", {reinterpret_cast<const unsigned char*>(page.data()), page.size()},
       page_text.size()},
  };
  const std::string_view hashes[] = {module_hash};
  const context::PageHashes pages[] = {{"/index.html", 0, 0}};
  auto context = std::make_shared<context::AppContext>(
      context::make_app_context(context::AssetDescriptor{entries, hashes, {}, pages}));

  test::GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("a");
  const fs::path db_path = tmp / "quillbark.db";
  ASSERT_TRUE(db::migrate_database(db_path));
  db::PoolHandle pool{db::PoolOptions{.path = db_path, .max_connections = 2}};
  ASSERT_TRUE(pool.run_sync([&](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', ?1)"));
    TRY(s.bind(1, repo.root().string()));
    return s.run();
  }));
  auto registry = std::make_shared<db::PoolRegistry>();
  registry->install(db::kAppDbKey, pool);

  WindowShell* shell_ptr = nullptr;
  std::promise<void> checks_ended;
  std::future<void> ended = checks_ended.get_future();
  std::thread checks;
  std::atomic<bool> finished{false};
  auto shell = WindowShell::build(context, [&](std::shared_ptr<PageCall> call) {
    call->resolve("null");
    // Only the first ready starts the checks; assigning to a thread that is still joinable would
    // end the process.
    if (call->command() != "ready" || checks.joinable()) return;
    // The checks wait for answers that need the window's loop, so they cannot run inside this
    // handler.
    checks = std::thread([&] {
      // However the checks end, the loop ends with them.
      struct QuitAtEnd {
        WindowShell* shell;
        std::promise<void>* ended;
        // A failed ASSERT returns from the lambda and this still runs, last of all the locals
        // since the object was declared first. The watchdog is released, then the quit is posted
        // to the loop.
        ~QuitAtEnd() {
          ended->set_value();
          post_to_main_loop([s = shell] { s->quit(); });
        }
      } quit_at_end{shell_ptr, &checks_ended};
      auto window = std::make_shared<time_machine::WindowPictures>();
      window->attach(shell_ptr->pictures());
      auto scale = window->surface()->scale_factor();
      ASSERT_TRUE(scale);
      EXPECT_EQ(*scale, 2.0);

      auto frame = rt::test::run_within(
          runtime, time_machine::capture_preview_image(window->surface()), 20s);
      ASSERT_TRUE(frame) << frame.error().message();
      ASSERT_GT(frame->width, 800u);
      ASSERT_GT(frame->height, 600u);
      EXPECT_EQ(std::vector<int>(capture_pixel(*frame, 20, 20), capture_pixel(*frame, 20, 20) + 3),
                (std::vector<int>{200, 30, 30}));
      // Pixel (900, 700) lies outside the 800x600 block, so it shows the page's white; the block's
      // red channel is only 200.
      EXPECT_GE(capture_pixel(*frame, 900, 700)[0], 250);

      // The fallback: the window's client area as the X server has it.
      auto client = window->surface()->client_area();
      ASSERT_TRUE(client) << client.error().message();
      EXPECT_EQ(client->width, frame->width);
      EXPECT_EQ(client->height, frame->height);
      EXPECT_EQ(std::vector<int>(capture_pixel(*client, 20, 20), capture_pixel(*client, 20, 20) + 3),
                (std::vector<int>{200, 30, 30}));

      // A keyframe of the game region (physical pixels) through the command's routine.
      time_machine::CapturePayload payload{.project_id = "p1", .project_path = repo.root().string(),
                                           .iframe_rect = time_machine::IframeRect{0, 0, 800, 600}};
      auto row = rt::test::run_within(
          runtime,
          time_machine::time_machine_capture_keyframe(cmd::State<db::PoolRegistry>(registry),
                                                      window, payload),
          30s);
      ASSERT_TRUE(row) << row.error().message();
      std::ifstream in(row->thumbnail_path, std::ios::binary);
      const std::string webp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto thumb = time_machine::decode_webp(
          std::span(reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size()));
      ASSERT_TRUE(thumb);
      // 800x600 comes down to 240x180, a factor of 0.3 on both sides. The centre is compared with
      // a tolerance of 12 because scaling and encoding may shift colours.
      EXPECT_EQ(thumb->width, 240u);
      EXPECT_EQ(thumb->height, 180u);
      EXPECT_NEAR(capture_pixel(*thumb, 120, 90)[0], 200, 12);
      EXPECT_NEAR(capture_pixel(*thumb, 120, 90)[1], 30, 12);

      // The designer's rectangle is in logical pixels: at scale 2 it doubles.
      auto designed = rt::test::run_within(
          runtime,
          time_machine::quillbark_capture_for_designer(
              window, time_machine::DesignerCapturePayload{.iframe_rect = {10, 10, 50, 40}}),
          30s);
      ASSERT_TRUE(designed) << designed.error().message();
      EXPECT_EQ(designed->media_type, "image/webp");
      EXPECT_EQ(designed->width, 100u);
      EXPECT_EQ(designed->height, 80u);
      auto bytes = agents::decode_base64(designed->data);
      ASSERT_TRUE(bytes);
      auto crop = time_machine::decode_webp(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
      ASSERT_TRUE(crop);
      EXPECT_EQ(crop->width, 100u);
      EXPECT_NEAR(capture_pixel(*crop, 50, 40)[0], 200, 12);

      // A blank page: the web view's picture is refused as near-white, and so
      // is the designer's crop of it.
      EXPECT_EQ(page_eval(*shell_ptr, "document.getElementById('game').remove(); await new "
                                      "Promise(r => requestAnimationFrame(() => "
                                      "requestAnimationFrame(r))); return 1;"),
                "1");
      auto blank = rt::test::run_within(
          runtime, time_machine::capture_preview_image(window->surface()), 20s);
      ASSERT_FALSE(blank);
      EXPECT_TRUE(blank.error().message().starts_with(
          "CapturePreview completed but the frame is near-uniform WHITE ("))
          << blank.error().message();
      auto refused = rt::test::run_within(
          runtime,
          time_machine::quillbark_capture_for_designer(
              window, time_machine::DesignerCapturePayload{.iframe_rect = {10, 10, 50, 40}}),
          30s);
      ASSERT_FALSE(refused);
      // (10, 10) and 50x40 in page pixels are (20, 20) and 100x80 at scale 2.
      EXPECT_TRUE(refused.error().message().starts_with(
          "designer-capture-degraded: the cropped region is near-uniform WHITE (100x80 at (20,20), "))
          << refused.error().message();
      // Reached only if no ASSERT above left the lambda.
      finished = true;
    });
  });
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  shell_ptr = shell->get();
  // A page that never reports fails the test instead of hanging it.
  std::thread watchdog([&] {
    if (ended.wait_for(90s) != std::future_status::ready)
      post_to_main_loop([&] { shell_ptr->quit(); });
  });
  shell_ptr->run_event_loop();
  if (checks.joinable()) checks.join();
  // If the page never got as far as ready, nobody has filled the promise, and the watchdog could
  // sit out the rest of its 90 seconds. Filling it twice would throw, hence the look at the future
  // first.
  if (!checks.joinable() && ended.wait_for(0s) != std::future_status::ready) checks_ended.set_value();
  watchdog.join();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace qb::shell::capture_tests
