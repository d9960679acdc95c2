#include "workspace/vips_start.h"

#include <vips/vips.h>

namespace qb::workspace {

bool start_vips() {
  static const bool started = [] {
    if (VIPS_INIT("quillbark") != 0) return false;
    // Project files come from anywhere: the loaders libvips marks untrusted
    // (ImageMagick among them) never see them.
    vips_block_untrusted_set(TRUE);
    // The operation cache keys a load by its buffer's or source's address: a
    // new picture read at a freed address would be answered with the old
    // one's image.
    vips_cache_set_max(0);
    return true;
  }();
  return started;
}

}  // namespace qb::workspace
