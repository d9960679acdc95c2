// What an X display really shows, for the tests that must see the pixels of
// the real window rather than its page's DOM:
//   qb-screen-grab <display> <png file> <x> <y> <width> <height>
// saves the whole screen as PNG and prints the number of distinct colours
// inside the rectangle ("colours N"). Exits non-zero when the display cannot
// be read.

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: qb-screen-grab <display> <png file> <x> <y> <width> <height>\n");
    return 2;
  }
  gdk_set_allowed_backends("x11");
  if (!gdk_init_check(nullptr, nullptr)) return 1;
  GdkDisplay* display = gdk_display_open(argv[1]);
  if (!display) return 1;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!shot) return 1;
  if (!gdk_pixbuf_save(shot, argv[2], "png", nullptr, nullptr)) return 1;
  const int x0 = std::atoi(argv[3]), y0 = std::atoi(argv[4]);
  const int x1 = std::min(width, x0 + std::atoi(argv[5]));
  const int y1 = std::min(height, y0 + std::atoi(argv[6]));
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  std::set<unsigned> colours;
  for (int y = std::max(0, y0); y < y1; ++y)
    for (int x = std::max(0, x0); x < x1; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert((unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2]);
    }
  std::printf("colours %zu\n", colours.size());
  return 0;
}
