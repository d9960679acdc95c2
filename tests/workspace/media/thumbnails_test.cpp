/*
 * Generates pictures with libvips, runs them through make_thumbnail and checks the size, state and
 * bytes of the WebP that comes back. Cached thumbnails are files named by a key over the source
 * bytes, so the tests replace either the source or the cached file to see when a thumbnail is
 * reused and when it is made again. Other tests cover the size rule, the refusals, the place of
 * the cache folder and the libvips settings.
 */
#include "workspace/media/thumbnails.h"

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <webp/decode.h>

#include <fstream>
#include <sstream>

#include "core/project_files/project_path.h"
#include "support/temp_dir.h"
#include "workspace/review/image_size.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

void thumb_put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads in binary mode so the result can be compared byte for byte or used to compute a cache key.
std::string thumb_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A picture of w by h with `bands` bands (3 RGB, 4 RGBA): a gradient, so the
// encoder has something to keep, saved as PNG or JPEG.
std::string thumb_picture(int w, int h, int bands, const char* saver = ".png") {
  // These checks are EXPECT rather than ASSERT because ASSERT can only be used in a function that
  // returns void. Repeated initialisation in one process is harmless and also returns 0.
  EXPECT_EQ(VIPS_INIT("quillbark-test"), 0);
  VipsImage* xyz = nullptr;
  VipsImage* joined = nullptr;
  VipsImage* cast = nullptr;
  // Each pixel of this image holds its own x and y coordinates in two bands.
  EXPECT_EQ(vips_xyz(&xyz, w, h, nullptr), 0);
  VipsImage* bands_in[4] = {};
  VipsImage* x = nullptr;
  VipsImage* y = nullptr;
  vips_extract_band(xyz, &x, 0, nullptr);
  vips_extract_band(xyz, &y, 1, nullptr);
  // Alternates the coordinates over the bands, so RGB is x, y, x and a fourth band, the alpha, is
  // y.
  for (int i = 0; i < bands; ++i) bands_in[i] = i % 2 == 0 ? x : y;
  EXPECT_EQ(vips_bandjoin(bands_in, &joined, bands, nullptr), 0);
  // The cast clips at 255, so the gradient is flat beyond the first 256 pixels in each direction.
  EXPECT_EQ(vips_cast_uchar(joined, &cast, nullptr), 0);
  cast->Type = VIPS_INTERPRETATION_sRGB;
  void* buf = nullptr;
  std::size_t len = 0;
  // libvips computes pixels on demand, so the images must stay referenced until this write is
  // done.
  EXPECT_EQ(vips_image_write_to_buffer(cast, saver, &buf, &len, nullptr), 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  // The buffer belongs to the caller and was allocated by GLib; out already holds a copy.
  g_free(buf);
  for (VipsImage* im : {xyz, joined, cast, x, y}) g_object_unref(im);
  return out;
}

// Reads the dimensions from the WebP header without decoding the pixels. Bytes that are not WebP
// fail the check and return 0 by 0.
std::pair<int, int> webp_size(const std::string& bytes) {
  int w = 0;
  int h = 0;
  EXPECT_TRUE(WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h));
  return {w, h};
}

TEST(Thumbnails, TheLongerSideBecomes256AndNoSideIsEverZero) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // The shorter side scales by 256 over the longer one: 150 * 256 / 300 is 128. For 8000 by 10
  // that gives 0.32, which is raised to 1. Pictures already within 256 are not enlarged.
  const std::vector<std::pair<Size, Size>> sizes = {
      {{4000, 3000}, {256, 192}}, {{8000, 10}, {256, 1}},   {{100, 50}, {100, 50}},
      {{300, 150}, {256, 128}},   {{1000, 2}, {256, 1}},    {{256, 50}, {256, 50}},
      {{0, 5}, {1, 5}},           {{3000, 4000}, {192, 256}}, {{257, 257}, {256, 256}},
  };
  for (const auto& [in, want] : sizes) EXPECT_EQ(thumbnail_size(in.first, in.second), want) << in.first << "x" << in.second;
  EXPECT_EQ(kThumbTag.size(), 78u);
  // The key covers the parameters, the length and the bytes.
  EXPECT_NE(thumbnail_key("ab"), thumbnail_key("abc"));
  EXPECT_EQ(thumbnail_key("ab"), thumbnail_key("ab"));
}

TEST(Thumbnails, APictureIsMadeOnceThenServedFromTheCache) {
  test::TempDir project;
  test::TempDir cache;
  thumb_put(project / "art/big.png", thumb_picture(4000, 3000, 3));
  thumb_put(project / "art/wide.jpg", thumb_picture(8000, 10, 3, ".jpg"));
  thumb_put(project / "art/small.png", thumb_picture(100, 50, 4));
  const std::optional<fs::path> folder = cache / "thumbs";

  auto made = make_thumbnail(project.path(), "art/big.png", folder);
  ASSERT_TRUE(made) << wire_of(made.error()).sentence;
  EXPECT_EQ(thumb_state_name(made->state), "made");
  EXPECT_EQ(webp_size(made->webp), std::make_pair(256, 192));
  EXPECT_LE(made->webp.size(), kThumbFileTarget);
  const std::string source = thumb_slurp(project / "art/big.png");
  // The name depends on the content and not on the path, so the test can work out where the cached
  // file must be.
  const fs::path cached = *folder / (thumbnail_key(source) + ".webp");
  EXPECT_EQ(thumb_slurp(cached), made->webp);

  auto hit = make_thumbnail(project.path(), "art/big.png", folder);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->state, ThumbState::Hit);
  EXPECT_EQ(hit->webp, made->webp);

  auto wide = make_thumbnail(project.path(), "art/wide.jpg", folder);
  ASSERT_TRUE(wide);
  EXPECT_EQ(webp_size(wide->webp), std::make_pair(256, 1));
  auto small = make_thumbnail(project.path(), "art/small.png", std::nullopt);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->state, ThumbState::MadeUncached) << "no cache folder";
  EXPECT_EQ(webp_size(small->webp), std::make_pair(100, 50));

  // A cache file replaced by a PNG or by a WebP of the wrong shape is made again.
  DecodedImage over_long{300, 10, ImageFormat::Png, std::vector<std::uint8_t>(300 * 10 * 4, 200)};
  const std::string webp_300x10 = encode_thumbnail_webp(over_long).first;
  ASSERT_EQ(webp_size(webp_300x10), std::make_pair(300, 10));
  for (const std::string& planted : {thumb_picture(20, 20, 3), webp_300x10}) {
    thumb_put(cached, planted);
    auto again = make_thumbnail(project.path(), "art/big.png", folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, ThumbState::Made);
    EXPECT_EQ(webp_size(thumb_slurp(cached)), std::make_pair(256, 192));
  }
  // One byte more and the key changes.
  thumb_put(project / "art/big.png", source + "x");
  auto changed = make_thumbnail(project.path(), "art/big.png", folder);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->state, ThumbState::Made);
  // Three files remain: the first big picture, the wide one and the changed big one. The planted
  // files reused an existing name, and the small picture was made without a cache folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 3);
}

TEST(Thumbnails, PicturesOverTheDecodeLimitsOrNotPicturesAreRefused) {
  test::TempDir project;
  // The side of 9000 is refused here, while the 8000 pixel side of the wide picture in the cache
  // test is accepted. The two 5000 by 5000 pictures differ only in bands: four make 100,000,000
  // decoded bytes and are refused, three make 75,000,000 and pass.
  thumb_put(project / "a/long.png", thumb_picture(9000, 100, 3));
  thumb_put(project / "a/rgba.png", thumb_picture(5000, 5000, 4));
  thumb_put(project / "a/rgb.png", thumb_picture(5000, 5000, 3));
  thumb_put(project / "a/text.png", "just some words\n");
  // A real SVG under a .png name: the content must be refused even though libvips may be able to
  // load it.
  thumb_put(project / "a/vector.png",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>)");
  thumb_put(project / "a/sound.wav", "RIFF");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a/long.png", "decode-limit"},  {"a/rgba.png", "decode-limit"}, {"a/text.png", "decode-failed"},
      {"a/vector.png", "decode-failed"}, {"a/sound.wav", "extension"},  {"a/none.png", "missing"},
  };
  for (const auto& [rel, reason] : refused) {
    auto got = make_thumbnail(project.path(), rel, std::nullopt);
    ASSERT_FALSE(got) << rel;
    EXPECT_EQ(wire_of(got.error()).reason, reason) << rel;
  }
  EXPECT_EQ(wire_of(make_thumbnail(project.path(), "a/long.png", std::nullopt).error()).sentence,
            "This image is too large to make a thumbnail.");
  auto rgb = make_thumbnail(project.path(), "a/rgb.png", std::nullopt);
  ASSERT_TRUE(rgb) << wire_of(rgb.error()).reason;
  EXPECT_EQ(webp_size(rgb->webp), std::make_pair(256, 256));
}

TEST(Thumbnails, TheCacheFolderIsTheSameForEveryPathOfTheProject) {
  test::TempDir project;
  test::TempDir base;
  fs::create_directories(project / "sub");
  fs::create_symlink(project.path(), base / "alias");
  // A link to the project and a path through "sub/.." both resolve to the same folder, so they
  // must share one cache.
  EXPECT_EQ(thumb_cache_folder_in(base.path(), base / "alias"),
            thumb_cache_folder_in(base.path(), project.path()));
  EXPECT_EQ(thumb_cache_folder_in(base.path(), project / "sub/.."),
            thumb_cache_folder_in(base.path(), project.path()));
  EXPECT_EQ(thumb_cache_folder_in(base.path(), project.path()).parent_path(), base / "list-thumbs");
}

// The art header reader may be the first to start libvips: the process then
// runs with the same settings as when the thumbnailer starts it (no operation
// cache, which keys a load by the address of a buffer that may be reused).
TEST(Thumbnails, WhicheverReaderStartsLibvipsItsOperationCacheIsOff) {
  test::TempDir project;
  thumb_put(project / "a.png", thumb_picture(30, 20, 3));
  auto root = project_files::canonical_project_root(project.path());
  ASSERT_TRUE(root);
  EXPECT_EQ(image_header_size(*root, "a.png"), (std::pair<std::uint32_t, std::uint32_t>{30, 20}));
  // libvips itself starts with a limit above zero, so 0 means the setting was applied.
  EXPECT_EQ(vips_cache_get_max(), 0);
}

}  // namespace
}  // namespace qb::workspace
