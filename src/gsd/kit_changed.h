#pragma once
// Telling the stage chain that the installed kit changed, so that it looks
// at every project it tracks again. The chain registers its hook at start-up;
// until it does, a kit change tells nobody.

#include <functional>

namespace qb::gsd {

using KitChangedHook = std::function<void()>;

// Replaces the hook; an empty one removes it.
void set_kit_changed_hook(KitChangedHook hook);
// Calls the hook, if any; never fails.
void notify_kit_changed();

}  // namespace qb::gsd
