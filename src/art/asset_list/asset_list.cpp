/*
 * Turns docs/assets/assets.json into an AssetList and answers questions about its entries,
 * touching the disk for reading alone. read_asset_list finds the file through the project path
 * helpers and hands its text to parse_asset_list_text, which builds entries with read_asset and
 * read_version. An image or model entry that does not read fails the whole list, so a caller gets
 * a complete list or an error. Members outside the declared keys travel in `extra`, and the later
 * functions depend on that: asset_shape looks there for a shape key, asset_sheet and asset_parts
 * decode it, and asset_job_rows joins the parts with the versions to give a status per part.
 */
#include "art/asset_list/asset_list.h"

#include <sys/stat.h>

#include <array>
#include <limits>

#include <boost/json.hpp>

#include "core/project_files/guarded_write.h"
#include "core/project_files/no_follow_open.h"
#include "core/project_files/project_path.h"
#include "util/json/parse.h"

namespace qb::art {

namespace pf = project_files;
namespace bj = boost::json;

namespace {

// The message is the same for every cause; what differs is `field`, which carries the reason. An
// empty reason leaves `field` as list_error set it.
ListError unreadable(std::string reason) {
  ListError e = pf::list_error("list_unreadable", std::string(kListUnreadableSentence));
  if (!reason.empty()) e.field = std::move(reason);
  return e;
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both kinds are
// checked. 4294967295 passes; 4294967296, -1 and 3.0 (a double) give none. A null pointer also
// gives none, so the result of if_contains can be passed straight in.
std::optional<std::uint32_t> whole_u32(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) {
    if (v->get_uint64() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v->get_uint64());
  }
  if (v->is_int64()) {
    const std::int64_t i = v->get_int64();
    if (i < 0 || i > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// Null both for a missing member and for one that is not a text. The pointer leads into `o`, so it
// is good while that object lives unchanged.
const bj::string* text_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

// Accepts the base name or the base with a numeric minor part: "quillbark.assets/1" and
// "quillbark.assets/1.12" pass. "quillbark.assets/1." fails the length test, "quillbark.assets/12"
// has no dot after the base, and "quillbark.assets/1.2.3" fails on its second dot.
bool schema_accepted(std::string_view s) {
  constexpr std::string_view base = "quillbark.assets/1";
  if (s == base) return true;
  if (!s.starts_with(base) || s.size() < base.size() + 2 || s[base.size()] != '.') return false;
  for (char c : s.substr(base.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<VersionState> state_of(std::string_view s) {
  if (s == "running") return VersionState::Running;
  if (s == "ready") return VersionState::Ready;
  if (s == "failed") return VersionState::Failed;
  if (s == "interrupted") return VersionState::Interrupted;
  if (s == "rejected") return VersionState::Rejected;
  return std::nullopt;
}

// Keys kept out of a version's `extra`. Adding "row" here would hide it from row_key, which looks
// for it in `extra`.
constexpr std::array<std::string_view, 8> kVersionKeys = {"n", "file", "state", "created_at",
                                                          "seat", "task_id", "tasks", "credits"};
// Keys kept out of an asset's `extra`; those that read_asset does not read are dropped. The shape
// keys ("sheet", "tileset" and so on) must stay off this list, because asset_shape finds them in
// `extra`.
constexpr std::array<std::string_view, 20> kAssetKeys = {
    "id",         "kind",          "name",           "purpose",       "requested_by",
    "prompt",     "target_path",   "status",         "versions",      "approved_version",
    "image",      "model",         "bible_targets",  "style_rules",   "revision_notes",
    "used_in",    "imported_as",   "placeholder_sha256", "created_at", "updated_at"};

template <std::size_t N>
bool declared(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

std::optional<Version> read_version(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const bj::object& o = v.get_object();
  Version out;
  auto n = whole_u32(o.if_contains("n"));
  const bj::string* file = text_member(o, "file");
  const bj::string* state = text_member(o, "state");
  // Zero is no version number here. `file` must be present as a text but may be empty, which
  // art_version_views treats as a version without a file.
  if (!n || *n == 0 || file == nullptr || state == nullptr) return std::nullopt;
  auto st = state_of(*state);
  if (!st) return std::nullopt;
  out.n = *n;
  out.file = std::string(*file);
  out.state = *st;
  for (const auto& member : o) {
    const std::string_view key = member.key();
    // "message" and "notes" are dropped as well, although they are not in kVersionKeys.
    if (!declared(kVersionKeys, key) && key != "message" && key != "notes") {
      out.extra.emplace(key, member.value());
    }
  }
  return out;
}

// nullopt for a shape this reader does not know; an audio entry is skipped by the caller.
std::optional<Asset> read_asset(const bj::object& o) {
  Asset a;
  const bj::string* id = text_member(o, "id");
  const bj::string* kind = text_member(o, "kind");
  const bj::string* target = text_member(o, "target_path");
  const bj::string* status = text_member(o, "status");
  if (id == nullptr || kind == nullptr || target == nullptr || status == nullptr) {
    return std::nullopt;
  }
  if (*kind == "image") {
    a.kind = AssetKind::Image;
  } else if (*kind == "model") {
    a.kind = AssetKind::Model;
  } else {
    return std::nullopt;
  }
  a.id = std::string(*id);
  a.target_path = std::string(*target);
  a.status = std::string(*status);
  if (const bj::string* name = text_member(o, "name")) a.name = std::string(*name);
  // An absent member means no approval, but one that is present must be a whole number: even null
  // refuses the entry, and with it the list.
  if (const bj::value* approved = o.if_contains("approved_version")) {
    auto n = whole_u32(approved);
    if (!n) return std::nullopt;
    a.approved_version = *n;
  }
  if (const bj::value* image = o.if_contains("image"); image != nullptr && image->is_object()) {
    auto w = whole_u32(image->get_object().if_contains("width"));
    auto h = whole_u32(image->get_object().if_contains("height"));
    // Both or neither: a width of 64 without a readable height leaves the two empty. Unlike a bad
    // approved_version, a bad size does not refuse the entry.
    if (w && h) {
      a.width = w;
      a.height = h;
    }
  }
  if (const bj::value* model = o.if_contains("model"); model != nullptr && model->is_object()) {
    if (const bj::string* format = text_member(model->get_object(), "format")) {
      a.model_format = std::string(*format);
    }
  }
  if (const bj::value* versions = o.if_contains("versions")) {
    if (!versions->is_array()) return std::nullopt;
    for (const bj::value& v : versions->get_array()) {
      // One version that does not read refuses the asset, so a version is not silently missing
      // from the history.
      auto version = read_version(v);
      if (!version) return std::nullopt;
      a.versions.push_back(std::move(*version));
    }
  }
  for (const auto& member : o) {
    if (!declared(kAssetKeys, member.key())) a.extra.emplace(member.key(), member.value());
  }
  return a;
}

}  // namespace

std::expected<AssetList, ListError> parse_asset_list_text(std::string_view text) {
  // Checked before parsing, so that text handed in directly is held to the same cap as the file.
  if (text.size() > kAssetListCap) return std::unexpected(unreadable("size"));
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(unreadable("syntax"));
  if (!parsed->is_object()) return std::unexpected(unreadable("assets.json"));
  const bj::object& top = parsed->get_object();
  const bj::value* schema = top.if_contains("schema");
  if (schema == nullptr || !schema->is_string()) return std::unexpected(unreadable("schema"));
  if (!schema_accepted(schema->get_string())) return std::unexpected(unreadable("schema"));
  AssetList list;
  list.schema = std::string(schema->get_string());
  if (const bj::value* assets = top.if_contains("assets")) {
    if (!assets->is_array()) return std::unexpected(unreadable("assets"));
    std::size_t i = 0;
    for (const bj::value& entry : assets->get_array()) {
      // The index advances for every entry, skipped sound cues included, so the field names the
      // place in the file: with a cue first, a bad image after it is "assets[1]".
      const std::string field = "assets[" + std::to_string(i++) + "]";
      if (!entry.is_object()) return std::unexpected(unreadable(field));
      const bj::string* kind = text_member(entry.get_object(), "kind");
      // Must come before read_asset, which refuses any kind but image and model. An entry without
      // a kind goes on to read_asset and fails there.
      if (kind != nullptr && *kind == "audio") continue;
      auto asset = read_asset(entry.get_object());
      if (!asset) return std::unexpected(unreadable(field));
      // Ids must be unique among the kept entries: find_asset stops at the first match, and
      // asset_store_folder derives the folder from the id alone.
      for (const Asset& earlier : list.assets) {
        if (earlier.id == asset->id) return std::unexpected(unreadable(field + ".id"));
      }
      list.assets.push_back(std::move(*asset));
    }
  }
  // "review" is left out on purpose of `extra`; other members such as "pack" stay, which is where
  // read_pack_settings expects them.
  for (const auto& member : top) {
    const std::string_view key = member.key();
    if (key != "schema" && key != "assets" && key != "review") {
      list.extra.emplace(key, member.value());
    }
  }
  return list;
}

std::expected<AssetList, ListError> read_asset_list(const std::filesystem::path& root) {
  auto folder = pf::resolve_in_project(root, "docs/assets");
  if (!folder) {
    // A project without the folder is a normal start, so it gives an empty list of the base
    // schema; other path errors are passed on.
    if (folder.error().kind == pf::ProjectPathErrorKind::MissingFolder) return AssetList{"quillbark.assets/1", {}, {}};
    return std::unexpected(pf::path_error_to_list_error(folder.error()));
  }
  if (!folder->canonical_target) return AssetList{"quillbark.assets/1", {}, {}};
  // This open tells a missing file (success holding no value, an empty list below) from one that
  // is there but refused. The text itself comes from the capped read that follows.
  auto opened = pf::open_project_file_no_follow(*folder, "assets.json");
  if (!opened) {
    if (opened.error().kind == pf::ProjectPathErrorKind::NotRegular) {
      return std::unexpected(unreadable(""));
    }
    return std::unexpected(pf::path_error_to_list_error(opened.error()));
  }
  if (!*opened) return AssetList{"quillbark.assets/1", {}, {}};
  auto bytes = pf::read_project_file_capped(*folder, "assets.json", kAssetListCap);
  if (!bytes) {
    switch (bytes.error().kind) {
      // Gives the same "size" field as parse_asset_list_text, so callers see one error for an
      // oversized list whichever step notices it.
      case pf::ProjectPathErrorKind::TooLarge:
        return std::unexpected(unreadable("size"));
      case pf::ProjectPathErrorKind::NotRegular:
        return std::unexpected(unreadable(""));
      default:
        return std::unexpected(pf::path_error_to_list_error(bytes.error()));
    }
  }
  return parse_asset_list_text(*bytes);
}

// Capitals, dots, slashes and underscores are refused. A leading dash is refused too, while a
// trailing one passes: "a-1" and "a-" are slugs, "-a" is not.
bool is_slug(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return text.front() != '-';
}

ListError unknown_id_error(std::string_view id) {
  // Characters, not bytes: a UTF-8 lead byte starts one; C0, DEL and C1 are skipped.
  std::string kept;
  std::size_t count = 0;
  // `count` grows for kept characters alone, so skipped control characters do not use up the 64.
  for (std::size_t i = 0; i < id.size() && count < 64;) {
    const auto c = static_cast<unsigned char>(id[i]);
    // The lead byte gives the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A stray
    // continuation byte (0x80 to 0xBF) counts as one.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off at the end is shortened to what is left. The C1 test below relies on
    // this: when `len` is 2, id[i + 1] exists.
    len = std::min(len, id.size() - i);
    // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F.
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    if (!(c < 0x20 || c == 0x7F || c1)) {
      kept.append(id.substr(i, len));
      ++count;
    }
    i += len;
  }
  ListError e =
      pf::list_error("unknown_id", "assets.json has no asset with the id " + kept + ", so nothing was changed.");
  e.field = "id";
  return e;
}

// The pointer leads into `list`, so it ends with the list or with a change to its `assets`.
const Asset* find_asset(const AssetList& list, std::string_view id) {
  for (const Asset& a : list.assets) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::string asset_store_folder(std::string_view asset_id) {
  return ".quillbark/art/" + std::string(asset_id);
}

// The table's order decides when an asset carries several keys: "sheet" with "effect" is a Sheet.
// Presence is enough, whatever the value, so "sheet": null is still a Sheet although asset_sheet
// gives none for it.
std::optional<Shape> asset_shape(const Asset& asset) {
  constexpr std::array<std::pair<std::string_view, Shape>, 7> shapes = {{
      {"sheet", Shape::Sheet},
      {"tileset", Shape::Tileset},
      {"effect", Shape::Effect},
      {"ui", Shape::Ui},
      {"icons", Shape::Icons},
      {"font", Shape::Font},
      {"store", Shape::Store},
  }};
  for (const auto& [key, shape] : shapes) {
    if (asset.extra.contains(key)) return shape;
  }
  return std::nullopt;
}

// All or nothing: a missing or mistyped required member gives no spec instead of one with
// defaults, and asset_parts then lists no rows.
std::optional<SheetSpec> asset_sheet(const Asset& asset) {
  const bj::value* sheet = asset.extra.if_contains("sheet");
  if (sheet == nullptr || !sheet->is_object()) return std::nullopt;
  const bj::object& o = sheet->get_object();
  SheetSpec spec;
  const bj::value* directions = o.if_contains("directions");
  if (directions == nullptr || !directions->is_array()) return std::nullopt;
  for (const bj::value& d : directions->get_array()) {
    if (!d.is_string()) return std::nullopt;
    spec.directions.emplace_back(d.get_string());
  }
  auto frames = whole_u32(o.if_contains("frames"));
  auto fw = whole_u32(o.if_contains("frame_width"));
  auto fh = whole_u32(o.if_contains("frame_height"));
  auto rate = whole_u32(o.if_contains("frame_rate"));
  const bj::string* animation = text_member(o, "animation");
  const bj::value* loop = o.if_contains("loop");
  if (!frames || !fw || !fh || !rate || animation == nullptr || loop == nullptr || !loop->is_bool()) {
    return std::nullopt;
  }
  spec.frames = *frames;
  spec.frame_width = *fw;
  spec.frame_height = *fh;
  spec.frame_rate = *rate;
  spec.animation = std::string(*animation);
  spec.loop = loop->get_bool();
  // Optional, but a value that is not a text refuses the spec.
  if (const bj::value* making = o.if_contains("making")) {
    if (!making->is_string()) return std::nullopt;
    spec.making = std::string(making->get_string());
  }
  if (const bj::value* rows = o.if_contains("rows")) {
    if (!rows->is_object()) return std::nullopt;
    for (const auto& row : rows->get_object()) {
      std::optional<std::uint32_t> approved;
      // Milder than the rest: "north": {"approved_version": 2} gives ("north", 2), and a row whose
      // value does not read is kept without an approval.
      if (row.value().is_object()) approved = whole_u32(row.value().get_object().if_contains("approved_version"));
      spec.rows.emplace_back(std::string(row.key()), approved);
    }
  }
  return spec;
}

// Each direction becomes one strip: directions "north" and "south" with 6 frames of 32 by 48 give
// two parts of 6 columns, 1 row and 32 by 48 cells.
std::vector<AssetPart> asset_parts(const Asset& asset) {
  std::vector<AssetPart> parts;
  if (asset_shape(asset) != Shape::Sheet) return parts;
  auto spec = asset_sheet(asset);
  if (!spec) return parts;
  for (const std::string& d : spec->directions) {
    parts.push_back({d, spec->frames, 1, spec->frame_width, spec->frame_height, 0});
  }
  return parts;
}

// Shape alone does not settle it: asset_parts must also list at least one part.
bool asset_made_in_parts(const Asset& asset) {
  if (asset.kind != AssetKind::Image) return false;
  auto shape = asset_shape(asset);
  if (!shape || *shape == Shape::Sheet || *shape == Shape::Font) return false;
  return !asset_parts(asset).empty();
}

bool asset_has_rows(const Asset& asset) {
  if (!asset_made_in_parts(asset)) return false;
  auto shape = asset_shape(asset);
  return shape == Shape::Tileset || shape == Shape::Effect || shape == Shape::Icons;
}

std::optional<std::string> row_key(const Version& version) {
  const bj::value* row = version.extra.if_contains("row");
  if (row == nullptr || !row->is_string()) return std::nullopt;
  return std::string(row->get_string());
}

// One state per part, in part order; an asset without a shape or without parts gives an empty
// list.
std::vector<JobState> asset_job_rows(const Asset& asset) {
  std::vector<JobState> out;
  auto shape = asset_shape(asset);
  if (!shape) return out;
  std::optional<SheetSpec> spec = *shape == Shape::Sheet ? asset_sheet(asset) : std::nullopt;
  // These shapes are approved as a whole, so their parts share the asset's approved_version. A
  // sheet takes approvals from its rows by name.
  const bool own_approval = *shape == Shape::Ui || *shape == Shape::Font || *shape == Shape::Store;
  for (const AssetPart& part : asset_parts(asset)) {
    std::optional<std::uint32_t> approved;
    if (own_approval) {
      approved = asset.approved_version;
    } else if (spec) {
      for (const auto& [name, n] : spec->rows) {
        if (name == part.name) approved = n;
      }
    }
    JobState row{part.name, JobStatus::NotMade, approved};
    // An approval outranks the versions: with version 2 approved and version 3 still running, the
    // part shows Approved.
    if (approved) {
      row.status = JobStatus::Approved;
    } else {
      // Walks from the last version back, so the latest entry for the part decides: Ready followed
      // by Failed shows Failed. Without a match the part stays NotMade.
      for (auto it = asset.versions.rbegin(); it != asset.versions.rend(); ++it) {
        auto key = row_key(*it);
        // A version without a row key belongs to the whole asset, so it counts for parts of the
        // shapes approved as a whole and is passed over for the others.
        if (key != part.name && !(own_approval && !key)) continue;
        switch (it->state) {
          case VersionState::Running: row.status = JobStatus::Making; break;
          case VersionState::Ready: row.status = JobStatus::Ready; break;
          case VersionState::Failed:
          case VersionState::Interrupted: row.status = JobStatus::Failed; break;
          case VersionState::Rejected: row.status = JobStatus::SentBack; break;
        }
        // Leaves the version loop; the breaks in the switch leave just the switch. Without it,
        // older versions would overwrite the status.
        break;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// lstat does not follow a link, so a link to a folder gives false, as does a path that cannot be
// examined.
bool has_public_folder(const std::filesystem::path& root) {
  struct stat st {};
  return ::lstat((root / "public").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

PackSettings read_pack_settings(const boost::json::object& list_extra, bool has_public) {
  PackSettings settings;
  settings.folder = has_public ? "public/assets/packed" : "assets/packed";
  const bj::value* pack = list_extra.if_contains("pack");
  if (pack == nullptr || !pack->is_object()) return settings;
  if (const bj::string* folder = text_member(pack->get_object(), "folder")) {
    settings.folder = std::string(*folder);
  }
  const bj::value* formats = pack->get_object().if_contains("formats");
  if (formats != nullptr && formats->is_object()) {
    const bj::object& f = formats->get_object();
    // A value that is not true or false counts as absent: "phaser": "no" leaves phaser on.
    auto flag = [&](std::string_view key, bool fallback) {
      const bj::value* v = f.if_contains(key);
      return v != nullptr && v->is_bool() ? v->get_bool() : fallback;
    };
    // Filled by position, so the order must match the fields of PackFormats. The fallbacks repeat
    // that struct's defaults, which apply when `formats` is absent.
    settings.formats = {flag("phaser", true), flag("tiled", false), flag("aseprite", false)};
  }
  return settings;
}

std::vector<VersionView> art_version_views(const std::filesystem::path& root, const Asset& asset) {
  std::vector<VersionView> views;
  // Resolved once for all versions. If this fails, the views are still made with their paths, and
  // `exists` stays false.
  auto folder = pf::resolve_in_project(root, asset_store_folder(asset.id));
  for (const Version& v : asset.versions) {
    VersionView view{v.n, v.state == VersionState::Ready, std::nullopt, false};
    if (!v.file.empty()) {
      view.file_rel = asset_store_folder(asset.id) + "/" + v.file;
      if (folder && folder->canonical_target) {
        auto opened = pf::open_project_file_no_follow(*folder, v.file);
        // Needs both a successful open and a value in it, since a missing file is a success
        // without one. `ready` comes from the recorded state, so a version can be ready while its
        // file is gone.
        view.exists = opened && opened->has_value();
      }
    }
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace qb::art
