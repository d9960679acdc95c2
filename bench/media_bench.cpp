// The workspace thumbnails beside bare libvips thumbnailing plus WebP
// encoding, warm against cold, and the playtest import's copy beside a bare
// read/write loop with the same buffer (with the cancel latency shown).
#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>
#include <webp/encode.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "workspace/media/playtest_import.h"
#include "workspace/media/thumbnails.h"

namespace fs = std::filesystem;
using namespace qb;

namespace {

// A picture of w by h with noise over a gradient, as PNG or JPEG.
std::string make_picture(int w, int h, const char* suffix) {
  // libvips builds a lazy pipeline here: each call hands back a new image reference, and the
  // pixels are computed only when the encoder pulls them. All six references are dropped together
  // at the end.
  VipsImage* noise = nullptr;
  VipsImage* xyz = nullptr;
  VipsImage* x = nullptr;
  VipsImage* sum = nullptr;
  VipsImage* three = nullptr;
  VipsImage* cast = nullptr;
  vips_gaussnoise(&noise, w, h, "mean", 64.0, "sigma", 20.0, nullptr);
  vips_xyz(&xyz, w, h, nullptr);
  // Band 0 of vips_xyz holds each pixel's column number, so this is a horizontal ramp from 0 to w
  // - 1.
  vips_extract_band(xyz, &x, 0, nullptr);
  vips_add(noise, x, &sum, nullptr);
  VipsImage* bands[3] = {sum, sum, noise};
  vips_bandjoin(bands, &three, 3, nullptr);
  // The cast clips to 0..255. With noise around 64, the two ramp bands saturate from about column
  // 191 on (64 + 191 = 255), while the third stays plain noise across the whole width.
  vips_cast_uchar(three, &cast, nullptr);
  // Tags the three bands as RGB colour, an interpretation that the arithmetic on single-band
  // images doesn't set.
  cast->Type = VIPS_INTERPRETATION_sRGB;
  void* buf = nullptr;
  std::size_t len = 0;
  vips_image_write_to_buffer(cast, suffix, &buf, &len, nullptr);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  for (VipsImage* im : {noise, xyz, x, sum, three, cast}) g_object_unref(im);
  return out;
}

// Returns the size of the encoded WebP, or 0 when the picture can't be decoded; the caller adds it
// to a running sum.
std::size_t bare_thumbnail(const std::string& bytes) {
  VipsImage* thumb = nullptr;
  VipsImage* rgba = nullptr;
  // Fits the picture inside a 256 by 256 box and keeps its proportions, so 4000x3000 becomes
  // 256x192. The const_cast only satisfies the C signature.
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumb, 256, "height", 256,
                            nullptr) != 0)
    return 0;
  // Adds an opaque alpha band, because WebPEncodeRGBA reads four bytes per pixel and make_picture
  // produces three bands.
  vips_bandjoin_const1(thumb, &rgba, 255.0, nullptr);
  std::size_t size = 0;
  // This call runs the pipeline. Its rows are packed without padding, so the stride passed below
  // is width * 4, or 1024 bytes for a 256-pixel row.
  void* mem = vips_image_write_to_memory(rgba, &size);
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeRGBA(static_cast<const std::uint8_t*>(mem), vips_image_get_width(rgba),
                                       vips_image_get_height(rgba), vips_image_get_width(rgba) * 4, 70, &out);
  WebPFree(out);
  g_free(mem);
  g_object_unref(rgba);
  g_object_unref(thumb);
  return n;
}

// The fsync before the closes puts the flush to disk inside the time measured for this side.
void bare_copy(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string buffer(1048576, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n <= 0) break;
    if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) break;
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
}

// The picker answers at once with the given path, free space is reported as unknown and progress
// is dropped, so no dialog or display work enters the timing. The source opener and both clocks
// are the real ones.
workspace::ImportEnv import_env(const fs::path& picked) {
  workspace::ImportEnv env;
  // Captures the path by value, since the returned env outlives this function's parameter.
  env.pick = [picked] { return std::optional<fs::path>(picked); };
  env.open = workspace::open_import_source;
  env.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  env.progress = [](const workspace::ImportProgress&) {};
  env.clock = [] { return std::chrono::system_clock::now(); };
  env.ticks = [] { return std::chrono::steady_clock::now(); };
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Bench bench(argc, argv,
                     "Workspace thumbnails beside bare vips_thumbnail_buffer + WebP, and the recording "
                     "import beside a bare read/write loop.");
  // libvips must be initialised before make_picture runs. Exit status 2 marks a failed setup,
  // apart from the 1 that finish() gives for a missed goal.
  if (VIPS_INIT("media-bench") != 0) return 2;
  // The process id keeps simultaneous runs out of each other's files.
  const fs::path root = fs::temp_directory_path() / ("qb-media-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "project/art");
  const int sizes[][2] = {{4000, 3000}, {1920, 1080}, {1024, 768}, {640, 480}, {300, 200}};
  std::vector<std::string> rels;
  std::vector<std::string> sources;
  for (int i = 0; i < 200; ++i) {
    const auto& s = sizes[i % 5];
    const bool jpeg = i % 2 == 1;
    // Ten distinct pictures, repeated with one byte added so each is keyed anew.
    static std::vector<std::string> made(10);
    // The slot fixes both size and format, because 10 is a multiple of 5 and of 2: slot 7 is
    // always a 1024x768 JPEG. Each slot is encoded once and then reused 19 times.
    if (made[i % 10].empty()) made[i % 10] = make_picture(s[0], s[1], jpeg ? ".jpg" : ".png");
    std::string bytes = made[i % 10];
    // Since i stays below 256, pictures from the same slot, such as 3, 13 and 193, all end in a
    // different byte.
    bytes += static_cast<char>(i);  // trailing bytes after the image end are ignored by the loaders
    const std::string rel = "art/p" + std::to_string(i) + (jpeg ? ".jpg" : ".png");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(root / "project" / rel, std::ios::binary) << bytes;
    rels.push_back(rel);
    sources.push_back(std::move(bytes));
  }
  const fs::path cache = root / "cache";
  // Collects result sizes from the measured calls and is tested at the end, so their results are
  // used.
  std::size_t sink = 0;
  for (const auto& rel : rels) {
    // Tries every picture once without a cache directory. The timed loops below dereference the
    // result unchecked, so a failure has to surface here.
    auto probe = workspace::make_thumbnail(root / "project", rel, std::nullopt);
    if (!probe) {
      std::fprintf(stderr, "media_bench: %s gives %s\n", rel.c_str(),
                   workspace::wire_of(probe.error()).reason.c_str());
      fs::remove_all(root);
      return 2;
    }
  }
  // The prepare step wipes the cache before each round, outside the timed part, so our side has to
  // make all 200 thumbnails every time. The bare side decodes the same bytes from memory.
  auto cold = bench::paired_rounds(
      bench.rounds(),
      [&] {
        return bench::seconds_of([&] {
          for (const auto& rel : rels) sink += workspace::make_thumbnail(root / "project", rel, cache)->webp.size();
        });
      },
      [&] {
        return bench::seconds_of([&] {
          for (const auto& s : sources) sink += bare_thumbnail(s);
        });
      },
      [&](int) { fs::remove_all(cache); });
  bench.ratio("200 thumbnails (PNG and JPEG up to 4000x3000), cold cache", "s", cold,
              bench::Goal::at_most(1.5), {"make_thumbnail", "vips_thumbnail_buffer + WebPEncode"});
  // An untimed pass that fills the cache, so the warm side finds its entries from the first round.
  for (const auto& rel : rels) sink += workspace::make_thumbnail(root / "project", rel, cache)->webp.size();
  auto warm = bench::paired_rounds(
      bench.rounds(),
      [&] {
        return bench::seconds_of([&] {
          for (const auto& rel : rels) sink += workspace::make_thumbnail(root / "project", rel, cache)->webp.size();
        });
      },
      [&] {
        // The cold side has a directory of its own, so wiping it leaves the warm side's cache
        // alone. The wipe comes before the timer starts.
        const fs::path other = root / "cold";
        fs::remove_all(other);
        return bench::seconds_of([&] {
          for (const auto& rel : rels) sink += workspace::make_thumbnail(root / "project", rel, other)->webp.size();
        });
      });
  bench.ratio("200 thumbnails, warm cache against cold", "s", warm, bench::Goal::at_most(0.1),
              {"warm", "cold"});

  // 1 GiB import against the bare loop.
  const fs::path big = root / "take.mp4";
  {
    // The enclosing block closes the stream, so all 1024 blocks of 1 MiB are written out before
    // the first import opens the file.
    std::ofstream out(big, std::ios::binary);
    const std::string block(1048576, 'v');
    for (int i = 0; i < 1024; ++i) out << block;
  }
  int n = 0;
  // Capped at three rounds, as each one copies the full 1 GiB twice.
  auto import = bench::paired_rounds(
      std::min(bench.rounds(), 3),
      [&] {
        // A new project directory for each round, so no import meets the result of an earlier one.
        // Creating and removing it stays outside the timer.
        const fs::path project = root / ("import-" + std::to_string(n++));
        fs::create_directories(project);
        const auto env = import_env(big);
        double s = bench::seconds_of([&] { sink += workspace::run_playtest_import(project, "bench", "b", env).state.size(); });
        fs::remove_all(project);
        return s;
      },
      [&] {
        double s = bench::seconds_of([&] { bare_copy(big, root / "bare.mp4"); });
        fs::remove(root / "bare.mp4");
        return s;
      });
  bench.ratio("1 GiB recording import", "s", import, bench::Goal::at_most(1.2),
              {"run_playtest_import", "read/write loop"});
  std::vector<double> latency;
  for (int i = 0; i < 3; ++i) {
    const fs::path project = root / ("cancel-" + std::to_string(i));
    fs::create_directories(project);
    auto env = import_env(big);
    // Taken before the worker starts, so this thread can raise the cancel flag while the import is
    // running.
    auto flag = env.cancel;
    std::atomic<std::int64_t> ended{0};
    std::thread worker([&] {
      workspace::run_playtest_import(project, "bench", "c", env);
      ended = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    // Lets the import get under way before it is cancelled. The latency then runs from just before
    // the flag is raised until run_playtest_import returns, and leaves out the thread's own exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now().time_since_epoch().count();
    flag->store(true);
    worker.join();
    // Read after the join, so the worker has stored its time. With nanosecond ticks, 3,000,000 of
    // them give 3 ms.
    latency.push_back(static_cast<double>(ended - asked) / 1e6);
    fs::remove_all(project);
  }
  bench.absolute("cancel latency of a 1 GiB import", "ms", latency, bench::Goal::shown());
  fs::remove_all(root);
  return sink == 1 ? 3 : bench.finish();
}
