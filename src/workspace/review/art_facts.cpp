/*
 * Joins the asset list, the version files on disk, the game code scan and provenance into what the
 * review surface shows. One path looks up a single asset and picks two of its versions to compare.
 * The other walks the list and builds facts per asset, running the approval check and the hold
 * check on the newest version when it is ready. Work that covers the whole project, such as the
 * code scan, is done once before that walk, and its results are matched back by position or by id.
 */
#include "workspace/review/art_facts.h"

#include <sys/stat.h>

#include <algorithm>

#include <boost/json.hpp>

#include "core/project_files/project_path.h"
#include "workspace/review/approval_targets.h"
#include "workspace/review/art_wiring.h"
#include "workspace/review/code_scan.h"
#include "workspace/review/image_size.h"

namespace qb::workspace {

namespace {

constexpr std::string_view kCannotRead = "Quillbark could not read this version.";

StoreRefusal version_refusal(std::string reason) {
  return {std::move(reason), std::string(kCannotRead)};
}

// A stated format is returned in lower case whatever it is, while one taken from the target path
// counts only if it is fbx or glb. So a stated "GLB" gives "glb", and a model with no stated
// format and the target "ship.obj" gives none.
std::optional<std::string> model_format(const art::Asset& asset) {
  if (asset.kind != art::AssetKind::Model) return std::nullopt;
  auto lowered = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  if (asset.model_format) return lowered(*asset.model_format);
  const std::size_t dot = asset.target_path.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = lowered(asset.target_path.substr(dot + 1));
  if (ext == "fbx" || ext == "glb") return ext;
  return std::nullopt;
}

// The checks run from general to specific, so the refusal names the first thing wrong: a version
// still running is "not-ready", even if its file is absent too.
std::expected<CompareSide, StoreRefusal> side_of(const ArtAssetView& view, std::uint32_t n) {
  const auto it = std::find_if(view.versions.begin(), view.versions.end(),
                               [n](const art::VersionView& v) { return v.n == n; });
  if (it == view.versions.end()) return std::unexpected(version_refusal("no-version"));
  if (!it->ready) return std::unexpected(version_refusal("not-ready"));
  if (!it->file_rel || !it->exists) return std::unexpected(version_refusal("no-file"));
  return CompareSide{n, *it->file_rel, view.asset.approved_version == n};
}

std::string_view state_text(art::VersionState s) {
  switch (s) {
    case art::VersionState::Running: return "running";
    case art::VersionState::Ready: return "ready";
    case art::VersionState::Failed: return "failed";
    case art::VersionState::Interrupted: return "interrupted";
    case art::VersionState::Rejected: return "rejected";
  }
  // Reached only for a value outside the enumerators; with no default case, compilers can warn
  // when a new state is left out.
  return {};
}

// The members this build knows, in their sent order; the preview, message,
// sheet, palette, seam and facing members are the art subsystem's to add.
boost::json::object version_json(const ArtItemVersion& v) {
  // An absent value is sent as null, so the key is present in either case.
  auto or_null = [](const auto& optional) {
    return optional ? boost::json::value(*optional) : boost::json::value(nullptr);
  };
  boost::json::object o;
  o["n"] = v.n;
  o["file"] = v.file;
  o["fileRel"] = or_null(v.file_rel);
  o["state"] = state_text(v.state);
  o["exists"] = v.exists;
  o["bytes"] = or_null(v.bytes);
  o["tooLarge"] = v.too_large;
  o["width"] = or_null(v.width);
  o["height"] = or_null(v.height);
  o["approvable"] = v.approvable;
  return o;
}

}  // namespace

std::expected<ArtAssetView, StoreRefusal> art_asset_lookup(const std::filesystem::path& root,
                                                           std::string_view asset_id) {
  // Checked before the list is read, so an id that is no slug never gets as far as the disk.
  if (!art::is_slug(asset_id)) {
    return std::unexpected(StoreRefusal{"invalid-id", "This asset id is not valid, so Quillbark did not read it."});
  }
  auto list = art::read_asset_list(root);
  if (!list) return std::unexpected(StoreRefusal{list.error().code, list.error().message});
  const art::Asset* asset = art::find_asset(*list, asset_id);
  if (asset == nullptr) {
    return std::unexpected(StoreRefusal{"not-found", "This asset is not in docs/assets/assets.json."});
  }
  ArtAssetView view;
  // Copied, because the list that the pointer aims into ends with this function.
  view.asset = *asset;
  view.versions = art::art_version_views(root, *asset);
  view.target_path = asset->target_path;
  const auto format = model_format(*asset);
  view.model = format.has_value();
  // An asset without a format, an image for instance, also gets 45, so this number means something
  // only when model is true.
  view.model_number = format == "glb" ? 40 : 45;
  view.wired = is_loaded_by_code(scan_game_code(root).files, asset->target_path);
  return view;
}

std::expected<std::pair<CompareSide, CompareSide>, StoreRefusal> compare_sides(
    const std::filesystem::path& root, ReviewTool tool, std::string_view asset_id,
    std::uint32_t left, std::uint32_t right) {
  if (tool != ReviewTool::Art) return std::unexpected(version_refusal("not-image"));
  // Judged before the lookup: the pair is refused whatever the list holds.
  if (left == right) return std::unexpected(version_refusal("same-version"));
  auto view = art_asset_lookup(root, asset_id);
  if (!view) return std::unexpected(std::move(view).error());
  if (view->asset.kind == art::AssetKind::Model) return std::unexpected(version_refusal("not-image"));
  // The left side is judged first, so when both versions are unusable the reply carries the left
  // one's reason.
  auto l = side_of(*view, left);
  if (!l) return std::unexpected(std::move(l).error());
  auto r = side_of(*view, right);
  if (!r) return std::unexpected(std::move(r).error());
  return std::pair<CompareSide, CompareSide>(std::move(*l), std::move(*r));
}

std::expected<boost::json::object, ArtItemRefusal> build_art_facts(
    const std::filesystem::path& root, const std::string& project_id,
    const ProvenanceTable& provenance, TargetDigestCache& cache) {
  auto list = art::read_asset_list(root);
  if (!list) return std::unexpected(ArtItemRefusal{list.error().code, list.error().message});
  // One scan serves both the coverage and the wired flags, so the two describe the same reading of
  // the code.
  const GameCodeScan scan = scan_game_code(root);
  const std::vector<const art::Asset*> counted = counted_assets(*list);
  const CoverageResult coverage = art_wiring_coverage(counted, scan, root);

  std::map<std::string, std::optional<WiringState>> classes;
  // Relies on coverage.states having one entry per counted asset, in the same order. An asset that
  // is not counted gets no key here.
  for (std::size_t i = 0; i < counted.size(); ++i) classes[counted[i]->id] = coverage.states[i];

  // The cap limits only the facts per asset; coverage and classes still span all the counted
  // assets.
  const std::size_t shown = std::min(list->assets.size(), kArtFactsAssets);
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < shown; ++i) targets.push_back(list->assets[i].target_path);
  // Holds the answers in the order of targets, which is the order of the assets, so index i below
  // means the same asset in both.
  const std::vector<bool> wired = loaded_by_code(scan.files, targets);

  // The project id is ignored because the table's keys hold none: the caller must pass a table
  // loaded for this project alone. The table is captured by reference and has to outlive the
  // lookup.
  const ProvenanceLookup lookup = [&provenance](std::string_view, std::string_view asset,
                                                std::string_view key) -> std::optional<std::string> {
    auto it = provenance.find({std::string(asset), std::string(key)});
    if (it == provenance.end()) return std::nullopt;
    return it->second;
  };

  std::map<std::string, boost::json::object> by_asset;
  for (std::size_t i = 0; i < shown; ++i) {
    const art::Asset& asset = list->assets[i];
    boost::json::object facts;
    const art::Version* newest = nullptr;
    std::uint32_t ready = 0;
    for (const art::Version& v : asset.versions) {
      // The newest version is the one with the highest number, not the last in the list: 3, 1, 2
      // gives 3.
      if (newest == nullptr || v.n > newest->n) newest = &v;
      // Counts across all versions. With version 1 ready and version 2 failed, readyCount is 1
      // while preflight is null, since preflight looks at the newest alone.
      if (v.state == art::VersionState::Ready) ++ready;
    }
    std::optional<ArtItemVersion> item;
    if (newest != nullptr) {
      ArtItemVersion v;
      v.n = newest->n;
      v.file = newest->file;
      v.state = newest->state;
      for (const art::VersionView& view : art::art_version_views(root, asset)) {
        if (view.n != newest->n) continue;
        v.file_rel = view.file_rel;
        v.exists = view.exists;
        break;
      }
      struct stat st {};
      // The file can vanish after the view was taken; then exists stays true while bytes, width
      // and height stay null.
      if (v.exists && v.file_rel && ::lstat((root / *v.file_rel).c_str(), &st) == 0) {
        v.bytes = static_cast<std::uint64_t>(st.st_size);
        // A file of exactly 1073741824 bytes is not too large; one byte more is.
        v.too_large = *v.bytes > kApprovalReadCap;
        if (auto root_folder = project_files::canonical_project_root(root)) {
          if (auto size = image_header_size(*root_folder, *v.file_rel)) {
            v.width = size->first;
            v.height = size->second;
          }
        }
      }
      // Other states keep the default of false, which spares the check for versions it would
      // refuse as not ready.
      if (v.state == art::VersionState::Ready) {
        v.approvable = approval_check(root, *list, project_id, asset.id, v.n, lookup, cache).kind ==
                       BlockerKind::Approvable;
      }
      item = std::move(v);
    }
    facts["newest"] = item ? boost::json::value(version_json(*item)) : boost::json::value(nullptr);
    facts["readyCount"] = ready;
    facts["mediaKind"] = asset.kind == art::AssetKind::Image ? "image" : "model";
    // A model's preview picture is the art subsystem's to name.
    facts["previewRel"] = nullptr;
    facts["previewExists"] = false;
    if (item && item->state == art::VersionState::Ready) {
      // Uses the same cache as the check above, so a digest remembered there can serve here while
      // the file's identity holds.
      auto hold = art_approve_hold(root, *list, project_id, asset.id, item->n, lookup, cache, &*item);
      facts["preflight"] = hold ? hold_reason_name(*hold) : "ok";
    } else {
      facts["preflight"] = nullptr;
    }
    facts["wired"] = wired[i];
    auto cls = classes.find(asset.id);
    // Null covers two cases: the asset was not counted, or it was counted without a state.
    if (cls != classes.end() && cls->second) {
      facts["coverageClass"] = wiring_state_text(*cls->second);
    } else {
      facts["coverageClass"] = nullptr;
    }
    by_asset[asset.id] = std::move(facts);
  }

  boost::json::object out;
  // This reference points into out, and adding another key to out can move its values, so byAsset
  // has to be filled before "truncated" is set.
  boost::json::object& by = out["byAsset"].emplace_object();
  for (auto& [id, facts] : by_asset) by[id] = std::move(facts);
  out["truncated"] = list->assets.size() > kArtFactsAssets;
  out["coverage"] = coverage_json(coverage.coverage);
  boost::json::object& cls = out["classes"].emplace_object();
  for (const auto& [id, state] : classes) {
    cls[id] = state ? boost::json::value(wiring_state_text(*state)) : boost::json::value(nullptr);
  }
  return out;
}

}  // namespace qb::workspace
