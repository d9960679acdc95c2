#pragma once
// The main window's first size on the screen it opens on.

#include <optional>

namespace qb::shell {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

struct FirstSize {
  WindowSize size;
  WindowSize minimum;
  friend bool operator==(const FirstSize&, const FirstSize&) = default;
};

// The configured size and minimum, each no larger than the monitor's work
// area: a 1440×900 window on a 1280×800 screen would put its own title-bar
// buttons off the screen, and a frameless window cannot be moved back by the
// system's title bar. Without a known work area (or an empty one) the
// configured values hold.
FirstSize first_window_size(WindowSize wanted, WindowSize minimum,
                            std::optional<WindowSize> work_area);

}  // namespace qb::shell
