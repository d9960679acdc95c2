#pragma once
// The compact index of a project's review items, for the review lists: the
// art and code items with their notes, at most 500 item files looked at,
// and the item files that are present but cannot be used.
//
// Blocking; reads only.

#include <expected>
#include <filesystem>

#include <boost/json/object.hpp>

#include "workspace/review/review_item.h"

namespace qb::workspace {

inline constexpr std::size_t kIndexedItemFiles = 500;

// {items, truncated, failed}, or the store's refusal for a folder that
// cannot be resolved or listed.
std::expected<boost::json::object, StoreRefusal> build_review_index(
    const std::filesystem::path& root);

}  // namespace qb::workspace
