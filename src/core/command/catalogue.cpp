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

constexpr CatalogueRecord kRecords[] = {
#include "core/command/catalogue_records.inc"
};

}  // namespace

std::span<const CatalogueEntry> catalogue() {
  return kCatalogue;
}

std::span<const CatalogueRecord> catalogue_records() {
  return kRecords;
}

}  // namespace qb::cmd
