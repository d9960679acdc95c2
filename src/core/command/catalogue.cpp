#include "core/command/catalogue.h"

#include <iterator>

namespace qb::cmd {

namespace {

using enum Kind;

// Registration order: the table compares names in this order.
constexpr CatalogueEntry kCatalogue[] = {
#include "core/command/catalogue_rows.inc"
};

static_assert(std::size(kCatalogue) == 623);

}  // namespace

std::span<const CatalogueEntry> catalogue() {
  return kCatalogue;
}

}  // namespace qb::cmd
