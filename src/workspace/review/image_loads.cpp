/*
 * Finds image loads in game code by regular expressions, without parsing the language.
 * code_image_loads goes over the files twice: the first pass learns which texture keys serve as
 * tilesets or panels, the second collects sheet hints and loads file by file, resolves each path
 * in the project and keeps the first load of each target. Properties inside an object's text are
 * read by two small readers that the header also offers. The compiled patterns are the only state
 * kept between calls.
 */
#include "workspace/review/image_loads.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <unordered_set>

#include <re2/re2.h>

#include "art/asset_list/asset_list.h"
#include "core/project_files/guarded_write.h"
#include "core/project_files/no_follow_open.h"
#include "core/project_files/project_path.h"
#include "util/text.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

// The path group shuts out "$" and braces, so a template string such as `img/${name}.png` does not
// match. Extensions match in lower case only, here and in the patterns below.
constexpr std::string_view kLoadCall =
    R"re(\.load\.(?:image|spritesheet)\(\s*["'`]([A-Za-z0-9_\-.]+)["'`]\s*,\s*["'`]([^"'`\s${}]+\.(?:png|jpe?g|webp|gif))["'`])re";
// Group 3 is the inside of the settings object. It may hold no braces, so a call with a nested
// object gives no hint here, though the load call pattern can still match it.
constexpr std::string_view kSpritesheetCall =
    R"re(\.load\.spritesheet\(\s*["'`]([A-Za-z0-9_\-.]+)["'`]\s*,\s*["'`]([^"'`\s${}]+\.(?:png|jpe?g|webp|gif))["'`]\s*,\s*\{([^{}]*)\})re";
// The entry's name is in group 1 when bare and in group 2 when quoted, so readers must take
// whichever took part. No brace may stand between the entry's opening brace and its target.
constexpr std::string_view kArtTable =
    R"re((?:([A-Za-z_][A-Za-z0-9_\-]*)|["']([A-Za-z0-9_\-]+)["'])\s*:\s*\{[^{}]*?\btarget\s*:\s*["'`]([^"'`\s${}]+\.(?:png|jpe?g|webp|gif))["'`])re";
constexpr std::string_view kBitmapFont =
    R"re(\.load\.bitmapFont\(\s*["'`]([A-Za-z0-9_\-.]+)["'`]\s*,\s*["'`]([^"'`\s${}]+\.(?:png|jpe?g|webp|gif))["'`])re";
// Group 3 is the atlas's data file, which decides later whether the atlas is listed.
constexpr std::string_view kAtlas =
    R"re(\.load\.atlas\(\s*["'`]([A-Za-z0-9_\-.]+)["'`]\s*,\s*["'`]([^"'`\s${}]+\.(?:png|jpe?g|webp|gif))["'`]\s*,\s*["'`]([^"'`\s${}]+\.json)["'`])re";
// The first two arguments may hold no comma or parenthesis, so each must be a simple expression
// such as "x + 4".
constexpr std::string_view kNinesliceCall =
    R"re(\.add\.nineslice\(\s*[^,()]+,\s*[^,()]+,\s*["'`]([A-Za-z0-9_\-.]+)["'`])re";
// All that follows the first name is optional. null or undefined as the second argument leaves
// group 2 unset, and the tile sizes match only as a pair of plain digits.
constexpr std::string_view kTilesetCall =
    R"re(\.addTilesetImage\(\s*["'`]([A-Za-z0-9_\-.]+)["'`]\s*(?:,\s*(?:["'`]([A-Za-z0-9_\-.]+)["'`]|null|undefined)\s*(?:,\s*(\d+)\s*,\s*(\d+))?)?)re";

struct Patterns {
  re2::RE2 load_call{re2::StringPiece(kLoadCall.data(), kLoadCall.size())};
  re2::RE2 spritesheet_call{re2::StringPiece(kSpritesheetCall.data(), kSpritesheetCall.size())};
  re2::RE2 art_table{re2::StringPiece(kArtTable.data(), kArtTable.size())};
  re2::RE2 bitmap_font{re2::StringPiece(kBitmapFont.data(), kBitmapFont.size())};
  re2::RE2 atlas{re2::StringPiece(kAtlas.data(), kAtlas.size())};
  re2::RE2 nineslice_call{re2::StringPiece(kNinesliceCall.data(), kNinesliceCall.size())};
  re2::RE2 tileset_call{re2::StringPiece(kTilesetCall.data(), kTilesetCall.size())};
};

// The static is built on the first call and kept for the whole process; C++ makes other threads
// wait while that happens.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// One match: group 0 and the pattern's groups; a group that took no part is none.
struct Match {
  std::size_t start = 0;
  // These are views into the searched text, so a Match must not outlive it.
  std::vector<std::optional<std::string_view>> groups;  // groups[0] is the whole match
};

// Matches come in text order and do not overlap, as each search starts where the last match ended.
// A pattern that failed to compile gives an empty list.
std::vector<Match> all_matches(const re2::RE2& re, std::string_view text) {
  std::vector<Match> out;
  if (!re.ok()) return out;
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
  const re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, pieces.data(), n)) {
    Match m;
    m.start = static_cast<std::size_t>(pieces[0].data() - text.data());
    for (const re2::StringPiece& p : pieces) {
      // RE2 marks a group that took no part with a null pointer, which keeps it apart from a group
      // that matched empty text.
      if (p.data() == nullptr) {
        m.groups.emplace_back();
      } else {
        m.groups.emplace_back(std::string_view(p.data(), p.size()));
      }
    }
    const std::size_t end = m.start + pieces[0].size();
    // An empty match would leave the position where it was and loop for ever, so the search then
    // steps on by one byte.
    pos = end > m.start ? end : m.start + 1;
    out.push_back(std::move(m));
  }
  return out;
}

// The whole text must be digits that fit: "12px" and "4294967296" both give none instead of a cut
// or wrapped number.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

// "+8" gives 8, since from_chars would not take the plus sign itself. "0", "-4", "1.5" and a
// variable's name give none, so callers use their default.
std::optional<std::uint32_t> positive(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  auto v = parse_u32(t);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<std::string_view> group(const Match& m, std::size_t i) {
  return i < m.groups.size() ? m.groups[i] : std::nullopt;
}

std::string text_of(std::optional<std::string_view> g) {
  return g ? std::string(*g) : std::string();
}

// The entry body from the first "{" at or after `start` to its matching "}".
std::optional<std::string_view> braced_body(std::string_view text, std::size_t start) {
  // For "a: {b: {c: 1}}, d" the depth runs 1, 2, 1, 0 and the result is "{b: {c: 1}}", outer
  // braces included. An entry that is never closed gives none.
  const std::size_t open = text.find('{', start);
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(open, i - open + 1);
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Reads the call's arguments by position, counted from 0: 4 and 5 are width and height, 6 to 9 are
// left, right, top and bottom. One that is absent or not a positive whole number falls back to a
// default.
CodeImageUse panel_use(std::string_view text, std::size_t start) {
  std::vector<std::string_view> args;
  const std::size_t open = text.find('(', start);
  if (open != std::string_view::npos) {
    // The list ends at the first ")" or after 300 bytes, which bounds the work when the call is
    // not closed.
    std::string_view rest = text.substr(open + 1, 300);
    const std::size_t close = rest.find(')');
    if (close != std::string_view::npos) rest = rest.substr(0, close);
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = rest.find(',', from);
      args.push_back(trimmed(rest.substr(from, comma == std::string_view::npos ? rest.npos : comma - from)));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  }
  auto arg = [&](std::size_t i) -> std::optional<std::uint32_t> {
    return i < args.size() ? positive(args[i]) : std::nullopt;
  };
  // Each edge falls back to one already read: right and top to left, bottom to top. A call that
  // gives only left as 12 has 12 on all four sides.
  const std::uint32_t left = arg(6).value_or(8);
  const std::uint32_t right = arg(7).value_or(left);
  const std::uint32_t top = arg(8).value_or(left);
  const std::uint32_t bottom = arg(9).value_or(top);
  // The panel must leave at least 2 between its edges: with left and right at 30 and no width
  // given, 48 grows to 62. The sum is taken in 64 bits so that adding two large edges does not
  // wrap.
  const std::uint32_t width = std::max<std::uint64_t>(arg(4).value_or(48), std::uint64_t{left} + right + 2);
  const std::uint32_t height = std::max<std::uint64_t>(arg(5).value_or(32), std::uint64_t{top} + bottom + 2);
  return {CodeImageUseKind::Panel, {width, height, left, right, top, bottom}};
}

// What one sheet entry says, held with the key and path as written so that it can be matched to a
// load from the same file.
struct Hint {
  std::string key;
  std::string path;
  CodeSheetHint hint;
};

struct RawLoad {
  std::string key;
  std::string path;
  CodeImageUse use;
};

// An atlas counts as ours when its data file holds the word "quillbark" in any letter case, and
// such an atlas is not listed. Data that cannot be resolved or read counts as not ours, so that
// atlas stays in the list.
bool atlas_data_is_ours(const std::filesystem::path& root, std::string_view data_path) {
  auto rel = resolve_code_path(root, data_path);
  if (!rel) return false;
  auto folder = pf::canonical_project_root(root);
  if (!folder) return false;
  auto bytes = pf::read_project_file_capped(*folder, *rel, art::kAssetListCap);
  return bytes && ascii_lower(*bytes).find("quillbark") != std::string::npos;
}

}  // namespace

std::array<std::string_view, 7> image_load_pattern_texts() {
  return {kLoadCall, kSpritesheetCall, kArtTable, kBitmapFont, kAtlas, kNinesliceCall, kTilesetCall};
}

// all_matches treats a broken pattern as one that finds nothing, so this check is what makes such
// a pattern show.
bool image_load_patterns_ok() {
  const Patterns& p = patterns();
  return p.load_call.ok() && p.spritesheet_call.ok() && p.art_table.ok() && p.bitmap_font.ok() &&
         p.atlas.ok() && p.nineslice_call.ok() && p.tileset_call.ok();
}

// The name goes into the pattern unescaped, so it must be a plain word. The first place where it
// stands as a whole word before a colon and digits wins, at any depth in the text, and a number
// too large for 32 bits gives none.
std::optional<std::uint32_t> read_number_property(std::string_view text, std::string_view name) {
  const re2::RE2 re("\\b" + std::string(name) + "\\s*:\\s*(\\d+)");
  if (!re.ok()) return std::nullopt;
  re2::StringPiece digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &digits)) {
    return std::nullopt;
  }
  return parse_u32(std::string_view(digits.data(), digits.size()));
}

std::optional<std::string> read_word_property(std::string_view text, std::string_view name) {
  const re2::RE2 re("\\b" + std::string(name) + R"re(\s*:\s*["'`]([A-Za-z0-9_\-]+)["'`])re");
  if (!re.ok()) return std::nullopt;
  re2::StringPiece word;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &word)) {
    return std::nullopt;
  }
  return std::string(word.data(), word.size());
}

// Tries the path as it stands, then under public/. When neither file is there, a project with a
// public folder still gets the public/ form and others the plain one, so a load of a missing image
// is still reported.
std::optional<std::string> resolve_code_path(const std::filesystem::path& root,
                                             std::string_view written) {
  std::string path(written);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.find("://") != std::string::npos || path.starts_with("data:")) return std::nullopt;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    const std::string_view segment =
        std::string_view(path).substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    // The test is made on whole segments, so "a/../b.png" is refused but "a..b.png" is kept.
    if (segment == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  // "./img/a.png" and "/img/a.png" both become "img/a.png". A dot still in front after that, as in
  // ".cache/a.png", refuses the path.
  std::string_view v = path;
  while (v.starts_with("./")) v.remove_prefix(2);
  while (v.starts_with('/')) v.remove_prefix(1);
  if (v.empty() || v.starts_with('.')) return std::nullopt;
  const std::string result(v);
  // A plain file reached without links; a FIFO or a link never counts.
  auto is_file = [&root](const std::string& rel) {
    auto folder = pf::canonical_project_root(root);
    if (!folder) return false;
    auto opened = pf::open_project_file_no_follow(*folder, rel);
    return opened && opened->has_value();
  };
  if (is_file(result)) return result;
  if (is_file("public/" + result)) return "public/" + result;
  if (art::has_public_folder(root)) return "public/" + result;
  return result;
}

// Key uses are gathered from all files before any load is read, because one file may load a
// texture that another file uses.
std::vector<CodeImageLoad> code_image_loads(const GameCodeScan& scan,
                                            const std::filesystem::path& root) {
  const Patterns& p = patterns();
  std::map<std::string, CodeImageUse> tileset_uses;
  std::map<std::string, CodeImageUse> panel_uses;
  for (const CodeFile& file : scan.files) {
    for (const Match& m : all_matches(p.tileset_call, file.text)) {
      // When the call names no texture key, the tileset's own name serves as the key.
      const std::string key = text_of(group(m, 2) ? group(m, 2) : group(m, 1));
      const std::uint32_t w = positive(group(m, 3)).value_or(16);
      const std::uint32_t h = positive(group(m, 4)).value_or(16);
      // try_emplace keeps the first use found for a key; later calls with other sizes do not
      // change it.
      tileset_uses.try_emplace(key, CodeImageUse{CodeImageUseKind::Tileset, {w, h, 0, 0, 0, 0}});
    }
    for (const Match& m : all_matches(p.nineslice_call, file.text)) {
      panel_uses.try_emplace(text_of(group(m, 1)), panel_use(file.text, m.start));
    }
  }
  // A key used both ways counts as a tileset, and one used in neither way is Plain.
  auto use_of = [&](const std::string& key) {
    if (auto it = tileset_uses.find(key); it != tileset_uses.end()) return it->second;
    if (auto it = panel_uses.find(key); it != panel_uses.end()) return it->second;
    return CodeImageUse{};
  };

  std::vector<CodeImageLoad> loads;
  // Shared by all files and held in lower case, so "Hero.png" and "hero.png" are one image, and
  // the first load in scan order gives its key, file and use.
  std::unordered_set<std::string> seen;
  for (const CodeFile& file : scan.files) {
    std::vector<Hint> hints;
    for (const Match& m : all_matches(p.spritesheet_call, file.text)) {
      const std::string_view settings = group(m, 3).value_or("");
      auto fw = read_number_property(settings, "frameWidth");
      auto fh = read_number_property(settings, "frameHeight");
      if (!fw || !fh) continue;
      CodeSheetHint hint;
      hint.frame_width = *fw;
      hint.frame_height = *fh;
      // endFrame is the last index counted from 0, so 7 means 8 frames. The largest value is left
      // out because adding 1 would wrap to 0.
      if (auto end = read_number_property(settings, "endFrame");
          end && *end < std::numeric_limits<std::uint32_t>::max()) {
        hint.frames = *end + 1;
      }
      hints.push_back({text_of(group(m, 1)), text_of(group(m, 2)), std::move(hint)});
    }
    // Kept in a variable because the matches serve twice, for hints here and for loads below.
    const std::vector<Match> table = all_matches(p.art_table, file.text);
    for (const Match& m : table) {
      // The match itself stops at the target, so the whole entry is read again to reach properties
      // written after it.
      auto body = braced_body(file.text, m.start);
      // An entry without a kind compares unequal too, so it gives no hint but is still listed as a
      // load.
      if (!body || read_word_property(*body, "kind") != "spritesheet") continue;
      auto fw = read_number_property(*body, "frameWidth");
      auto fh = read_number_property(*body, "frameHeight");
      if (!fw || !fh) continue;
      CodeSheetHint hint;
      hint.frame_width = *fw;
      hint.frame_height = *fh;
      // Unlike endFrame, this is already a count and is taken as it is.
      hint.frames = read_number_property(*body, "frames");
      hint.frame_rate = read_number_property(*body, "frameRate");
      hint.animation = read_word_property(*body, "animation");
      const re2::RE2 directions(R"re(\bdirections\s*:\s*\[([^\]]*)\])re");
      re2::StringPiece list;
      if (re2::RE2::PartialMatch(re2::StringPiece(body->data(), body->size()), directions, &list)) {
        const re2::RE2 quoted(R"re(["'`]([A-Za-z0-9_\-]+)["'`])re");
        re2::StringPiece input = list;
        re2::StringPiece name;
        // Each call moves input past the word it found, so the names keep their written order and
        // the loop ends when no quoted word is left.
        while (re2::RE2::FindAndConsume(&input, quoted, &name)) {
          hint.directions.emplace_back(name.data(), name.size());
        }
      }
      hints.push_back({text_of(group(m, 1) ? group(m, 1) : group(m, 2)), text_of(group(m, 3)),
                       std::move(hint)});
    }

    // The order of these four groups decides which record stays when two name the same target:
    // load calls, art table, fonts, atlases.
    std::vector<RawLoad> raw;
    for (const Match& m : all_matches(p.load_call, file.text)) {
      const std::string key = text_of(group(m, 1));
      raw.push_back({key, text_of(group(m, 2)), use_of(key)});
    }
    for (const Match& m : table) {
      const std::string key = text_of(group(m, 1) ? group(m, 1) : group(m, 2));
      raw.push_back({key, text_of(group(m, 3)), use_of(key)});
    }
    for (const Match& m : all_matches(p.bitmap_font, file.text)) {
      raw.push_back({text_of(group(m, 1)), text_of(group(m, 2)), {CodeImageUseKind::Font, {}}});
    }
    for (const Match& m : all_matches(p.atlas, file.text)) {
      if (atlas_data_is_ours(root, group(m, 3).value_or(""))) continue;
      raw.push_back({text_of(group(m, 1)), text_of(group(m, 2)), {CodeImageUseKind::Atlas, {}}});
    }

    for (RawLoad& load : raw) {
      auto target = resolve_code_path(root, load.path);
      // A path that does not resolve is dropped before it reaches the seen set.
      if (!target || !seen.insert(ascii_lower(*target)).second) continue;
      CodeImageLoad out{load.key, *target, file.path, std::nullopt, load.use};
      for (const Hint& h : hints) {
        // Both paths are compared as written, before resolving; the first hint that fits wins.
        if (h.key == load.key && h.path == load.path) {
          out.sheet = h.hint;
          break;
        }
      }
      loads.push_back(std::move(out));
    }
  }
  return loads;
}

}  // namespace qb::workspace
