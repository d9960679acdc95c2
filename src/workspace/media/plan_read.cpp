/*
 * Turns file and folder names under ".planning" into phase numbers and plan ids, and reads the
 * files behind them after their names have passed strict shape checks. read_plan_ids finds the
 * folder of a phase by normalized number, takes a wave from the front matter of its plan files,
 * drops the finished ones and answers the ids of the lowest wave left. read_plan_artifact checks a
 * relative path against two fixed layouts before the disk is touched, then resolves, opens and
 * reads it under the caller's cap. The name helpers are pure functions, and no state is kept
 * between calls.
 */
#include "workspace/media/plan_read.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "core/project_files/project_path.h"
#include "util/text.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}

// The length of the phase number at the start of `text` (0 when none).
std::size_t phase_number_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == 0) return 0;
  if (i < text.size() && is_upper(text[i])) ++i;
  while (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  return i;
}

// The first character cannot be a hyphen; later ones may be, also doubled or at the end.
bool is_slug(std::string_view s) {
  if (s.empty() || !(is_lower(s[0]) || is_digit(s[0]))) return false;
  return std::ranges::all_of(s, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_end(s);
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

constexpr std::array<std::string_view, 4> kArtifactEndings = {"-PLAN.md", "-SUMMARY.md",
                                                              "-VERIFICATION.md", "-REVIEW.md"};

// The wave of a plan file's front matter, or none.
std::optional<std::uint32_t> wave_of(std::string_view raw) {
  // The lines below are views into this string, so it has to outlive them.
  const std::string text = valid_utf8(raw);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  const std::string_view all(text);
  // With "<=", a text that ends in a newline gets one last empty line, and an empty text still
  // gives one line.
  while (start <= all.size()) {
    const auto nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.empty() || trim_end(lines[0]) != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim_end(lines[i]);
    if (line == "---") return std::nullopt;
    // The key must start in the first column, so an indented "wave:" under another key is passed
    // over.
    if (!line.starts_with("wave:")) continue;
    std::string_view value = trim(line.substr(5));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // An empty value does not end the search; a later "wave:" line can still supply the number.
    if (value.empty()) continue;
    // Signs, decimals and trailing remarks are turned down here: "-1", "1.5" and "2 # late" all
    // give none, while a quoted "02" becomes 2.
    if (!std::ranges::all_of(value, is_digit)) return std::nullopt;
    std::uint32_t wave = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), wave);
    // A digit run too large for 32 bits, such as 4294967296, fails with a range error and gives
    // none instead of a wrapped wave.
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return wave;
  }
  return std::nullopt;
}

// The default answer has ok false and zero counts, which sets a read that could not be done apart
// from a phase with nothing left to run.
PlanIdsRead stop() {
  return PlanIdsRead{};
}

PlanReadRefusal plan_refusal(const MediaRefusal& r) {
  auto w = wire_of(r);
  return PlanReadRefusal{std::move(w.reason), std::move(w.sentence)};
}

// The version is what stands before "-phases", 1 to 41 characters: "v1.2-phases" passes. As it
// must begin with a letter or digit, a name starting with dots fails.
bool is_version_folder(std::string_view name) {
  if (!name.ends_with("-phases")) return false;
  const std::string_view version = name.substr(0, name.size() - 7);
  if (version.empty() || version.size() > 41) return false;
  if (!(is_digit(version[0]) || is_lower(version[0]) || is_upper(version[0]))) return false;
  return std::ranges::all_of(version, [](char c) {
    return is_digit(c) || is_lower(c) || is_upper(c) || c == '-' || c == '.';
  });
}

// Empty parts are kept, so "a//b" gives three parts and a doubled or trailing slash makes the
// shape check in read_plan_artifact fail.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

bool is_phase_number(std::string_view text) {
  return !text.empty() && phase_number_prefix(text) == text.size();
}

// Strips leading zeros from each dotted group and keeps its letter, so "03A.02" becomes "3A.2" and
// "00" becomes "0". Callers here check is_phase_number first; this function does not validate.
std::string normalize_phase_number(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::string letter;
    if (!part.empty() && !is_digit(part.back())) {
      letter = std::string(1, part.back());
      part.remove_suffix(1);
    }
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    if (start > 0) out += '.';
    out += part;
    out += letter;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool is_phase_folder_name(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  // A phase number holds no hyphen, so the first one always ends it: "03-combat-loop" splits into
  // "03" and "combat-loop".
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  return is_phase_number(name.substr(0, dash)) && is_slug(name.substr(dash + 1));
}

bool is_plan_artifact_name(std::string_view name) {
  if (name.size() > 160) return false;
  for (const auto ending : kArtifactEndings) {
    if (!name.ends_with(ending)) continue;
    const std::string_view stem = name.substr(0, name.size() - ending.size());
    // The stem may hold neither a slash nor a space, so an accepted name is always a single path
    // part.
    return !stem.empty() && std::ranges::all_of(stem, [](char c) {
      return is_digit(c) || is_lower(c) || is_upper(c) || c == '.' || c == '-' || c == '_';
    });
  }
  return false;
}

// Accepts a phase number, a hyphen, digits with an optional small letter, and an optional slug
// that is left out of the id: "158-04b-fix-jump-PLAN.md" gives "158-04b". Leading zeros stay,
// because read_plan_ids builds the summary's file name from the id.
std::optional<std::string> plan_id_of(std::string_view file_name) {
  if (!file_name.ends_with("-PLAN.md")) return std::nullopt;
  const std::string_view stem = file_name.substr(0, file_name.size() - 8);
  std::size_t i = phase_number_prefix(stem);
  if (i == 0 || i >= stem.size() || stem[i] != '-') return std::nullopt;
  ++i;
  const std::size_t digits = i;
  while (i < stem.size() && is_digit(stem[i])) ++i;
  if (i == digits) return std::nullopt;
  if (i < stem.size() && is_lower(stem[i])) ++i;
  const std::string_view id = stem.substr(0, i);
  if (i == stem.size()) return std::string(id);
  // Whatever follows the id must be a hyphen and a slug, so "158-04bc-PLAN.md" has no id.
  if (stem[i] != '-' || !is_slug(stem.substr(i + 1))) return std::nullopt;
  return std::string(id);
}

bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      std::string_view x = a.substr(i, ie - i);
      std::string_view y = b.substr(j, je - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, so 9 sorts before 10 with no
      // conversion that a long run could overflow.
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie;
      j = je;
      continue;
    }
    // The casts keep the order of bytes above 127 the same whether char is signed or not.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // Text that runs out first is less. "07" and "7" are equal here, neither less than the other.
  return i == a.size() && j < b.size();
}

PlanIdsRead read_plan_ids(const std::filesystem::path& root, std::string_view phase) {
  if (!is_phase_number(phase)) return stop();
  constexpr std::string_view kPhases = ".planning/phases";
  auto phases = pf::resolve_in_project(root, kPhases);
  if (!phases || !phases->canonical_target) return stop();
  auto entries = pf::read_dir_no_links(*phases, "");
  if (!entries) return stop();
  const std::string wanted = normalize_phase_number(phase);
  const pf::FolderEntry* match = nullptr;
  for (const auto& e : *entries) {
    const auto dash = e.name.find('-');
    if (dash == std::string::npos) continue;
    const std::string_view number = std::string_view(e.name).substr(0, dash);
    // Both sides are normalized, so a request for "3" finds "03-combat" and the other way round.
    if (!is_phase_number(number) || normalize_phase_number(number) != wanted) continue;
    // "3-a" next to "03-b" is such a case. Plain files count too, since the entry's kind is
    // checked only after the loop.
    if (match) return stop();  // ambiguous
    match = &e;
  }
  if (!match || match->kind != pf::FolderEntryKind::Folder || !is_phase_folder_name(match->name))
    return stop();
  const std::string folder_name = match->name;
  auto listed = pf::read_dir_no_links(*phases, folder_name);
  if (!listed) return stop();
  std::set<std::string, std::less<>> plain_files;
  std::vector<std::string> plans;
  for (const auto& e : *listed) {
    // Only a plain file can mark a plan as done; a folder or link with a summary's name does not.
    if (e.kind == pf::FolderEntryKind::File) plain_files.insert(e.name);
    if (e.name.ends_with("-PLAN.md") && is_plan_artifact_name(e.name)) plans.push_back(e.name);
  }
  if (plans.size() > 200) return stop();
  // Gives the later stable sort a fixed starting order, whatever order the folder listing came in.
  std::ranges::sort(plans);
  PlanIdsRead read;
  // Counts the plans found by name, including those later skipped or found done.
  read.total = plans.size();
  auto root_folder = pf::canonical_project_root(root);
  std::vector<std::pair<std::uint32_t, std::string>> kept;
  for (const auto& name : plans) {
    auto id = plan_id_of(name);
    if (!id) {
      ++read.skipped;
      continue;
    }
    const std::string rel = std::string(kPhases) + "/" + folder_name + "/" + name;
    // The path checks come before the open, so a refused name is counted as skipped and its file
    // is never opened. Without a canonical root each plan that has an id ends up here.
    if (!root_folder || is_credential_path(rel) || !pf::resolve_child(*root_folder, rel)) {
      ++read.skipped;
      continue;
    }
    auto opened = open_file_no_link(*root_folder, rel);
    if (!opened) {
      ++read.skipped;
      continue;
    }
    auto bytes = read_fd_capped(opened->fd.get(), 4096);
    if (!bytes || bytes->size() > 4096) {
      ++read.skipped;
      continue;
    }
    auto wave = wave_of(*bytes);
    if (!wave) {
      ++read.skipped;
      continue;
    }
    // A done plan is left out of both the ids and the skipped count. "158-04-fix-PLAN.md" is
    // matched by "158-04-SUMMARY.md", without the slug.
    if (plain_files.contains(*id + "-SUMMARY.md")) continue;  // done
    kept.emplace_back(*wave, std::move(*id));
  }
  // From here the read counts as good, even when no plan is left to run.
  read.ok = true;
  if (kept.empty()) return read;
  // Pairs compare by wave first, so the smallest pair carries the lowest wave. With waves 2, 2 and
  // 3 left, both plans of wave 2 are answered.
  const std::uint32_t lowest = std::ranges::min_element(kept)->first;
  for (auto& [wave, id] : kept) {
    if (wave == lowest) read.plan_ids.push_back(std::move(id));
  }
  std::ranges::stable_sort(read.plan_ids, natural_less);
  return read;
}

std::expected<PlanArtifact, PlanReadRefusal> read_plan_artifact(const std::filesystem::path& root,
                                                                std::string_view rel,
                                                                std::uint64_t cap_bytes) {
  if (cap_bytes < 1 || cap_bytes > 1048576)
    return std::unexpected(PlanReadRefusal{"cap", "The read limit must be 1 byte to 1 MB."});
  const PlanReadRefusal shape{"shape",
                              "Quillbark reads only plan, summary, verification and review files here."};
  // The path is split at forward slashes only, so a backslash is refused before it could hide
  // inside a part.
  if (rel.find('\\') != std::string_view::npos) return std::unexpected(shape);
  const auto parts = split_slash(rel);
  bool shaped = false;
  if (parts.size() == 4 && parts[0] == ".planning" && parts[1] == "phases") {
    shaped = is_phase_folder_name(parts[2]) && is_plan_artifact_name(parts[3]);
  } else if (parts.size() == 5 && parts[0] == ".planning" && parts[1] == "milestones") {
    shaped = is_version_folder(parts[2]) && is_phase_folder_name(parts[3]) &&
             is_plan_artifact_name(parts[4]);
  }
  if (!shaped) return std::unexpected(shape);
  if (is_credential_path(rel))
    return std::unexpected(plan_refusal({MediaRefusalKind::DeniedName, std::string(rel), 0}));
  auto root_folder = pf::canonical_project_root(root);
  if (!root_folder) return std::unexpected(plan_refusal({MediaRefusalKind::Missing, std::string(rel), 0}));
  if (auto joined = pf::resolve_child(*root_folder, rel); !joined) {
    const auto& e = joined.error();
    switch (e.kind) {
      case pf::ProjectPathErrorKind::Link:
        return std::unexpected(plan_refusal({MediaRefusalKind::Link, e.rel, 0}));
      case pf::ProjectPathErrorKind::Invalid:
      case pf::ProjectPathErrorKind::Outside:
        return std::unexpected(plan_refusal({MediaRefusalKind::Outside, std::string(rel), 0}));
      // Not refused here: the open below runs into the missing folder and supplies the refusal.
      case pf::ProjectPathErrorKind::MissingFolder: break;
      default: return std::unexpected(plan_refusal({MediaRefusalKind::Unreadable, std::string(rel), 0}));
    }
  }
  auto opened = open_file_no_link(*root_folder, rel);
  if (!opened) return std::unexpected(plan_refusal(opened.error()));
  auto bytes = read_fd_capped(opened->fd.get(), cap_bytes);
  if (!bytes) return std::unexpected(plan_refusal({MediaRefusalKind::Unreadable, std::string(rel), 0}));
  // A file over the cap is a successful answer without text, not a refusal, so callers must check
  // both the result and its text.
  if (bytes->size() > cap_bytes) return PlanArtifact{std::nullopt};
  return PlanArtifact{valid_utf8(*bytes)};
}

}  // namespace qb::workspace
