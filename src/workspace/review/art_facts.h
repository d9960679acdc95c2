#pragma once
// What the review surface reads about a project's art: the art asset lookup
// with the compare read's two sides, and the facts of every asset beside the
// coverage of the game's code. Reads only; takes no lock.
//
// Blocking, except the commands in art_commands.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "art/asset_list/asset_list.h"
#include "workspace/review/approval_check.h"
#include "workspace/review/review_item.h"

namespace qb::workspace {

struct ArtAssetView {
  art::Asset asset;
  std::vector<art::VersionView> versions;
  std::string target_path;
  bool model = false;  // the asset has a 3D model format
  bool wired = false;  // the game's code refers to its target
  // Carried for the art item view: 40 for a "glb" model format, else 45.
  std::uint32_t model_number = 45;
};

std::expected<ArtAssetView, StoreRefusal> art_asset_lookup(const std::filesystem::path& root,
                                                           std::string_view asset_id);

struct CompareSide {
  std::uint32_t n = 0;
  std::string rel;
  bool approved = false;
};

// The compare read's blocking steps for an art item, in order.
std::expected<std::pair<CompareSide, CompareSide>, StoreRefusal> compare_sides(
    const std::filesystem::path& root, ReviewTool tool, std::string_view asset_id,
    std::uint32_t left, std::uint32_t right);

// (asset id, target key) -> the SHA-256 the studio last wrote there.
using ProvenanceTable = std::map<std::pair<std::string, std::string>, std::string>;

struct ArtItemRefusal {
  std::string reason;
  std::string sentence;
};

// The facts reply: byAsset, truncated, coverage, classes.
std::expected<boost::json::object, ArtItemRefusal> build_art_facts(
    const std::filesystem::path& root, const std::string& project_id,
    const ProvenanceTable& provenance, TargetDigestCache& cache);

inline constexpr std::size_t kArtFactsAssets = 500;

}  // namespace qb::workspace
