#pragma once
// How far the art list is wired into the game: whether the game's code refers
// to an image, each image's wiring state, the coverage record with its
// sentences, and whether the studio's packed atlas is in place and loaded.
//
//   GameCodeScan scan = scan_game_code(root);
//   Coverage c = art_wiring_coverage_text(counted_assets(*list), scan, root);
//
// Reads only; never fails. Blocking (the pack fact and the code loads check files).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "art/asset_list/asset_list.h"
#include "workspace/review/code_scan.h"

namespace qb::workspace {

enum class WiringState : std::uint8_t { InGame, YourCall, Drawing, AskedFor };
// "in-game", "your-call", "drawing", "asked-for".
std::string_view wiring_state_text(WiringState state);

// The code refers to the project-relative path.
bool is_loaded_by_code(const std::vector<CodeFile>& files, std::string_view path);
// The same test for many paths at once, in one pass over the lowered texts.
std::vector<bool> loaded_by_code(const std::vector<CodeFile>& files,
                                 const std::vector<std::string>& paths);

std::optional<WiringState> art_wiring_state(const art::Asset& asset, bool loaded);
// 0 nothing made, 1 making, 2 waits for review, 3 sent back, 4 failed,
// 5 all made and approved, 6 partly approved.
int asset_make_state(const art::Asset& asset);
// (approved, rows) when some but not all part rows are approved.
std::optional<std::pair<std::uint32_t, std::uint32_t>> asset_partial_rows(const art::Asset& asset);
// From `position` on, the next asset that counts (an image that is not a
// variant of another asset), moving `position` past it; none at the end.
const art::Asset* next_board_asset(const art::AssetList& list, std::size_t& position);
// Every asset next_board_asset gives, in list order.
std::vector<const art::Asset*> counted_assets(const art::AssetList& list);

struct Coverage {
  std::uint32_t needed = 0;
  std::uint32_t in_game = 0;
  std::uint32_t your_call = 0;
  std::uint32_t placeholders = 0;
  std::uint32_t unused = 0;
  std::uint32_t asked_for = 0;
  std::uint32_t drawing = 0;
  std::uint32_t not_listed = 0;
  std::uint32_t library = 0;
  bool at_least = false;
  std::string line;
  std::optional<std::string> unused_line;
};

struct CoverageResult {
  Coverage coverage;
  // Per given asset, in order: whether the code loads it and its state.
  std::vector<bool> loaded;
  std::vector<std::optional<WiringState>> states;
};

CoverageResult art_wiring_coverage(const std::vector<const art::Asset*>& assets,
                                   const GameCodeScan& scan, const std::filesystem::path& root);
Coverage art_wiring_coverage_text(const std::vector<const art::Asset*>& assets,
                                  const GameCodeScan& scan, const std::filesystem::path& root);

struct PackFact {
  std::string folder;
  std::string manifest;
  bool packed = false;
  bool loaded_by_code = false;
  std::optional<std::string> line;
};

// None when the pack settings turn the Phaser format off.
std::optional<PackFact> art_pack_fact(const std::filesystem::path& root,
                                      const boost::json::object& list_extra,
                                      const std::vector<CodeFile>& files);

// The records' JSON, members in their fixed order; absent lines left out.
boost::json::object coverage_json(const Coverage& coverage);
boost::json::object pack_fact_json(const PackFact& fact);

}  // namespace qb::workspace
