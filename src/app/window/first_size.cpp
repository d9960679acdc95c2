/*
 * Fits the wanted and minimum window sizes to the work area, each dimension separately.
 */
#include "app/window/first_size.h"

#include <algorithm>

namespace qb::shell {

FirstSize first_window_size(WindowSize wanted, WindowSize minimum,
                            std::optional<WindowSize> work_area) {
  if (!work_area || work_area->width <= 0 || work_area->height <= 0) return {wanted, minimum};
  // Shrunk first because std::clamp needs low <= high: minimum 1000 on width 800 becomes 800, and
  // so does the size.
  const WindowSize fitting_minimum{std::min(minimum.width, work_area->width),
                                   std::min(minimum.height, work_area->height)};
  return {{std::clamp(wanted.width, fitting_minimum.width, work_area->width),
           std::clamp(wanted.height, fitting_minimum.height, work_area->height)},
          fitting_minimum};
}

}  // namespace qb::shell
