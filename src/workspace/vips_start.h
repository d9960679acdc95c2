#pragma once
// libvips is started once for the whole process, by whichever of the
// workspace's picture readers runs first, with the same settings for all.

namespace qb::workspace {

// True once libvips is ready; false when it could not start. Thread-safe.
bool start_vips();

}  // namespace qb::workspace
