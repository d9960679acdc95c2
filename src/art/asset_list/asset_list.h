#pragma once
// The project's art list, docs/assets/assets.json, as the review workspace
// reads it: the image and model entries with their versions, read-only.
//
// The art subsystem is to finish this: the list's full field rules, its
// writer (the read-modify-write cycle, update_asset_entry and the other
// writers of the art commands) and the parts of the shapes other than the
// sprite sheet belong to it. What is here reads only; nothing here writes
// assets.json. Members that are not read here are ignored, and an entry's
// undeclared members are kept as its extra JSON (shape keys, variant_of,
// carried notes ...).
//
//   auto list = read_asset_list(root);
//   if (!list) show(list.error().message);
//   for (const Asset& a : list->assets) ...
//
// Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/project_files/list_error.h"

namespace qb::art {

using project_files::ListError;

inline constexpr std::uint64_t kAssetListCap = 1048576;
inline constexpr std::string_view kListUnreadableSentence =
    "assets.json could not be read, so Quillbark did not change it. Fix the file and try again.";

enum class AssetKind : std::uint8_t { Image, Model };
enum class VersionState : std::uint8_t { Running, Ready, Failed, Interrupted, Rejected };

struct Version {
  std::uint32_t n = 0;
  std::string file;  // a file name inside the asset's store folder
  VersionState state = VersionState::Running;
  boost::json::object extra;  // undeclared members (row, derived ...)
};

struct Asset {
  std::string id;
  AssetKind kind = AssetKind::Image;
  std::string name;
  std::string status;
  std::string target_path;
  std::optional<std::uint32_t> width;  // requested size, both or neither
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> approved_version;
  std::optional<std::string> model_format;  // "fbx" or "glb" when given
  std::vector<Version> versions;
  boost::json::object extra;  // undeclared members (shape keys, variant_of, group ...)
};

struct AssetList {
  std::string schema;
  std::vector<Asset> assets;  // image and model entries in file order; sound cues left out
  boost::json::object extra;  // top-level members other than schema, assets and review
};

// Reads docs/assets/assets.json under the project root (1 MiB cap, links on
// the way or at the file refused). No folder or no file is the empty list.
std::expected<AssetList, ListError> read_asset_list(const std::filesystem::path& root);
// The text's typed list; a failure is "list_unreadable" with the parse reason
// ("size", "syntax", "schema" or the field) as its field.
std::expected<AssetList, ListError> parse_asset_list_text(std::string_view text);

// 1 to 64 characters of a-z, 0-9 and "-", the first a letter or digit.
bool is_slug(std::string_view text);
// "unknown_id" naming the id (control characters skipped, at most 64 kept).
ListError unknown_id_error(std::string_view id);

const Asset* find_asset(const AssetList& list, std::string_view id);
// ".quillbark/art/<id>".
std::string asset_store_folder(std::string_view asset_id);

enum class Shape : std::uint8_t { Sheet, Tileset, Effect, Ui, Icons, Font, Store };
// The first shape key the asset carries, in the order above.
std::optional<Shape> asset_shape(const Asset& asset);

struct SheetSpec {
  std::vector<std::string> directions;
  std::uint32_t frames = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::string animation;
  std::uint32_t frame_rate = 0;
  bool loop = false;
  std::optional<std::string> making;
  // Per row name, its approved version when one is set and fits 32 bits.
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> rows;
};
// The asset's `sheet` member as a spec; none when absent or it does not read.
std::optional<SheetSpec> asset_sheet(const Asset& asset);

struct AssetPart {
  std::string name;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t cell_width = 0;
  std::uint32_t cell_height = 0;
  std::uint8_t kind = 0;  // 0 sheet row
};
// The parts the asset is made of. A sprite sheet's rows are its directions;
// the other shapes have no parts here until the art subsystem reads them.
std::vector<AssetPart> asset_parts(const Asset& asset);
// Made in parts other than sheet rows (tileset, effect, ui, icons, store).
bool asset_made_in_parts(const Asset& asset);
// The parts are rows of one picture with approvals of their own (tileset, effect, icons).
bool asset_has_rows(const Asset& asset);

enum class JobStatus : std::uint8_t { NotMade, Making, Ready, SentBack, Failed, Approved };
struct JobState {
  std::string id;
  JobStatus status = JobStatus::NotMade;
  std::optional<std::uint32_t> approved_version;
};
std::vector<JobState> asset_job_rows(const Asset& asset);
// The version's `row` member when it is a text.
std::optional<std::string> row_key(const Version& version);

struct PackFormats {
  bool phaser = true;
  bool tiled = false;
  bool aseprite = false;
};
struct PackSettings {
  std::string folder;
  PackFormats formats;
};
// "public" under the root is a folder (not a link).
bool has_public_folder(const std::filesystem::path& root);
// The list's `pack` member: the folder (default "public/assets/packed" with a
// public folder, else "assets/packed") and the formats (phaser on unless it
// is false). The sizes of the pack are the art subsystem's to read.
PackSettings read_pack_settings(const boost::json::object& list_extra, bool has_public);

struct VersionView {
  std::uint32_t n = 0;
  bool ready = false;
  std::optional<std::string> file_rel;  // ".quillbark/art/<id>/<file>" when the version has a file
  bool exists = false;                  // that file is a plain file, reached without links
};
// One view per version, in the asset's order.
std::vector<VersionView> art_version_views(const std::filesystem::path& root, const Asset& asset);

}  // namespace qb::art
