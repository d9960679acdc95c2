/*
 * Decides which images of the art list the game's code refers to, gives those images a wiring
 * state and adds the states up into the coverage record and its sentences. loaded_by_code turns
 * target paths into lowered path tails, looks for them in the lowered source texts and tries
 * backtick templates for paths still not found. art_wiring_state joins that answer with the
 * asset's versions or part rows, and art_wiring_coverage combines both with the images the code
 * loads but the list lacks. Results line up by index with the given paths or assets, so no step
 * may drop or reorder an entry.
 */
#include "workspace/review/art_wiring.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include <boost/json.hpp>

#include "workspace/review/image_loads.h"

namespace qb::workspace {

namespace {

// '-' counts as part of a name, so "art/hero.png" is not found inside "my-art/hero.png". '/' does
// not, so the text "assets/art/hero.png" still counts for the tail "art/hero.png".
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_middle_char(char c) {
  return is_word(c) || c == '.';
}

// The compared form split at "/" without empty pieces; the candidates are
// its tails of two pieces or more, longest first.
std::vector<std::string> candidates_of(std::string_view path) {
  // "./Assets/art/hero.png" gives "assets/art/hero.png" and "art/hero.png". The bare "hero.png" is
  // no candidate here, since it would also match files of that name in other folders.
  const std::string normalized = normalize_art_path(path);
  std::vector<std::string> pieces;
  std::size_t from = 0;
  while (from <= normalized.size()) {
    const std::size_t slash = normalized.find('/', from);
    const std::size_t end = slash == std::string::npos ? normalized.size() : slash;
    if (end > from) pieces.push_back(normalized.substr(from, end - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  std::vector<std::string> out;
  if (pieces.size() == 1) {
    out.push_back(normalized);
    return out;
  }
  // Adding 2 to start, instead of subtracting it from the unsigned size, keeps a path without
  // pieces from wrapping around; such a path gives an empty result.
  for (std::size_t start = 0; start + 2 <= pieces.size(); ++start) {
    std::string tail;
    for (std::size_t i = start; i < pieces.size(); ++i) {
      if (i > start) tail += '/';
      tail += pieces[i];
    }
    out.push_back(std::move(tail));
  }
  return out;
}

// A match that touches the start or end of the text passes on that side; the tests for this come
// first, so no byte outside the text is read.
bool counts_at(std::string_view text, std::size_t at, std::size_t len) {
  const bool before_ok = at == 0 || !is_word(text[at - 1]);
  const bool after_ok = at + len >= text.size() || !is_word(text[at + len]);
  return before_ok && after_ok;
}

// The name may be quoted in a different file from the template, so the search covers all files.
// Both ends need the same quote mark, and the name must fill the quotes: "hero_big" does not count
// for hero.
bool quoted_anywhere(const std::vector<CodeFile>& files, std::string_view middle) {
  for (const char q : {'"', '\'', '`'}) {
    std::string wrapped;
    wrapped += q;
    wrapped += middle;
    wrapped += q;
    for (const CodeFile& f : files) {
      if (f.lower.find(wrapped) != std::string::npos) return true;
    }
  }
  return false;
}

// For the candidate "art/hero.png" and the template `art/${name}.png`, the prefix "art/" and
// suffix ".png" leave the middle "hero"; the path counts as loaded when "hero" stands in quotes
// somewhere in the code.
bool template_test(const std::vector<CodeFile>& files, const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    for (const CodeFile& f : files) {
      for (const PathTemplate& t : f.templates) {
        // Needs at least one character between prefix and suffix. This also keeps the two from
        // overlapping, so the length subtraction below cannot wrap.
        if (c.size() <= t.prefix.size() + t.suffix.size()) continue;
        if (!c.starts_with(t.prefix) || !c.ends_with(t.suffix)) continue;
        const std::string_view middle =
            std::string_view(c).substr(t.prefix.size(), c.size() - t.prefix.size() - t.suffix.size());
        // A middle with "/" is refused: the prefix "assets/" on "assets/art/hero.png" leaves
        // "art/hero", and only the shorter tails can then still match.
        if (!std::all_of(middle.begin(), middle.end(), is_middle_char)) continue;
        if (quoted_anywhere(files, middle)) return true;
      }
    }
  }
  return false;
}

// An Aho–Corasick automaton over all candidates of all paths, made into a
// full transition table over the bytes the candidates use (every other byte
// is one class), so the pass over the texts is one lookup per byte.
class CandidateMatcher {
 public:
  // Whether the transition table stays within 8 Mi moves (32 MiB).
  static bool table_fits(const std::vector<std::string>& words) {
    // Counts a node for each candidate byte plus the root. Shared beginnings share nodes in the
    // real table, so the estimate may be too high but not too low. With 20 distinct bytes there
    // are 21 classes, rounded up to 32, and up to 262144 nodes fit.
    std::array<bool, 256> used{};
    std::size_t nodes = 1;
    for (const std::string& w : words) {
      nodes += w.size();
      for (const char c : w) used[static_cast<unsigned char>(c)] = true;
    }
    std::size_t classes = 1;
    while (classes < 1 + static_cast<std::size_t>(std::count(used.begin(), used.end(), true))) classes *= 2;
    return nodes * classes <= (std::size_t{1} << 23);
  }

  explicit CandidateMatcher(const std::vector<std::string>& words) {
    std::array<bool, 256> used{};
    for (const std::string& w : words) {
      for (const char c : w) used[static_cast<unsigned char>(c)] = true;
    }
    std::size_t distinct = 1;
    // Class 0 is for bytes that occur in no candidate. No edge of the trie uses it, so such a byte
    // sends the scan back to the root.
    for (std::size_t b = 0; b < 256; ++b) class_of_[b] = used[b] ? static_cast<std::uint16_t>(distinct++) : 0;
    // A power of two, so a row's start shifts back to its node.
    while ((std::size_t{1} << shift_) < distinct) ++shift_;
    classes_ = std::size_t{1} << shift_;
    // Makes the root, node 0. The class count must be set before this, because add_node appends a
    // row of that width.
    add_node();
    for (std::size_t id = 0; id < words.size(); ++id) {
      std::uint32_t node = 0;
      for (const char c : words[id]) {
        const std::size_t slot = node * classes_ + class_of_[static_cast<unsigned char>(c)];
        // While the trie is built, 0 means that there is no child yet; the root is never a child,
        // so the value is free for this.
        if (next_[slot] == 0) {
          // add_node can move the table to new storage, so no reference into it may be held across
          // this call.
          const std::uint32_t child = add_node();
          next_[node * classes_ + class_of_[static_cast<unsigned char>(c)]] = child;
        }
        node = next_[node * classes_ + class_of_[static_cast<unsigned char>(c)]];
      }
      // Two assets with the same tail end at the same node, which keeps both ids, so both get
      // marked.
      ends_[node].push_back(id);
      lengths_.push_back(words[id].size());
    }
    // Breadth first: missing moves go where the fallback goes; each node
    // keeps its nearest fallback that ends a word.
    std::vector<std::uint32_t> queue;
    // Remembers which moves are edges of the trie. The loop below fills the empty slots with
    // fallback moves, after which a nonzero slot no longer proves a child.
    std::vector<bool> real(next_.size(), false);
    for (std::size_t slot = 0; slot < next_.size(); ++slot) real[slot] = next_[slot] != 0;
    // The root's children keep the fallback 0, and the root's missing moves stay 0, so it loops to
    // itself. The queue must start from these depth-one nodes.
    for (std::size_t k = 0; k < classes_; ++k) {
      if (next_[k] != 0) queue.push_back(next_[k]);
    }
    for (std::size_t qi = 0; qi < queue.size(); ++qi) {
      const std::uint32_t node = queue[qi];
      const std::uint32_t f = fail_[node];
      // The fallback is a shallower node, already handled by the breadth-first order, so its own
      // link is final. The end of "assets/art/hero.png" falls back to the end of "art/hero.png",
      // and both words are reported at the same byte.
      out_[node] = ends_[f].empty() ? out_[f] : f;
      for (std::size_t k = 0; k < classes_; ++k) {
        const std::size_t slot = node * classes_ + k;
        if (real[slot]) {
          const std::uint32_t child = next_[slot];
          // The fallback's row is already complete, so one lookup gives the longest other
          // beginning that matches here.
          fail_[child] = next_[f * classes_ + k];
          queue.push_back(child);
        } else {
          next_[slot] = next_[f * classes_ + k];
        }
      }
    }
    emits_.resize(fail_.size());
    for (std::size_t n = 0; n < fail_.size(); ++n) emits_[n] = !ends_[n].empty() || out_[n] != 0;
    // Must come last: the steps above use the entries as node numbers. Afterwards an entry is a
    // row start, so a scan step needs an addition and no multiplication.
    for (std::uint32_t& to : next_) to <<= shift_;
  }

  // Marks every word that occurs in `text` between non-word characters.
  void mark(std::string_view text, std::vector<bool>& found) const {
    // Starts at the root for each text, so no match can run across two files. The flags in `found`
    // are only ever set, so one vector gathers the results of many texts.
    std::uint32_t row = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      row = next_[row + class_of_[static_cast<unsigned char>(text[i])]];
      const std::uint32_t node = row >> shift_;
      if (!emits_[node]) continue;
      // Visits the words ending at this byte from longest to shortest. Node 0 ends the chain,
      // which works because no word is empty.
      for (std::uint32_t n = ends_[node].empty() ? out_[node] : node; n != 0; n = out_[n]) {
        for (const std::size_t id : ends_[n]) {
          if (found[id]) continue;
          const std::size_t len = lengths_[id];
          // i is the last byte of the match, so the match starts at i + 1 - len. A node at depth
          // len is reached only after len bytes, so this cannot wrap.
          if (counts_at(text, i + 1 - len, len)) found[id] = true;
        }
      }
    }
  }

 private:
  // The table row and the entries of the three side vectors must grow together, since all of them
  // are indexed by node.
  std::uint32_t add_node() {
    next_.resize(next_.size() + classes_, 0);
    fail_.push_back(0);
    out_.push_back(0);
    ends_.emplace_back();
    return static_cast<std::uint32_t>(fail_.size() - 1);
  }

  // Sixteen bits, because the classes run up to 256 when the candidates use all byte values.
  std::array<std::uint16_t, 256> class_of_{};
  std::size_t classes_ = 1;
  unsigned shift_ = 0;
  std::vector<std::uint32_t> next_;  // after the build: the target's row start
  std::vector<char> emits_;          // the node ends a word or falls back to one
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint32_t> out_;  // the nearest fallback that ends a word; 0 for none
  std::vector<std::vector<std::size_t>> ends_;
  std::vector<std::size_t> lengths_;
};

std::string count_text(std::uint32_t n) {
  return std::to_string(n);
}

}  // namespace

std::string_view wiring_state_text(WiringState state) {
  switch (state) {
    case WiringState::InGame: return "in-game";
    case WiringState::YourCall: return "your-call";
    case WiringState::Drawing: return "drawing";
    case WiringState::AskedFor: return "asked-for";
  }
  return {};
}

// Builds the whole search for a single path; callers with many paths should pass them together to
// loaded_by_code.
bool is_loaded_by_code(const std::vector<CodeFile>& files, std::string_view path) {
  return loaded_by_code(files, {std::string(path)}).front();
}

std::vector<bool> loaded_by_code(const std::vector<CodeFile>& files,
                                 const std::vector<std::string>& paths) {
  std::vector<std::vector<std::string>> per_path;
  std::vector<std::string> words;
  std::vector<std::size_t> owner;
  for (std::size_t p = 0; p < paths.size(); ++p) {
    const std::string normalized = normalize_art_path(paths[p]);
    // A path such as "" or "./" gets an empty candidate list and stays not loaded. The list is
    // still added, so per_path keeps the order of paths.
    const bool has_piece = normalized.find_first_not_of('/') != std::string::npos;
    per_path.push_back(has_piece ? candidates_of(paths[p]) : std::vector<std::string>());
    for (const std::string& c : per_path.back()) {
      words.push_back(c);
      owner.push_back(p);
    }
  }
  std::vector<bool> found(words.size(), false);
  if (!words.empty() && CandidateMatcher::table_fits(words)) {
    const CandidateMatcher matcher(words);
    for (const CodeFile& f : files) matcher.mark(f.lower, found);
  } else {
    // A list whose table would be too big is searched word by word.
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (const CodeFile& f : files) {
        if (found[w]) break;
        // Goes on after a hit that fails the boundary test: in "my-art/a.png art/a.png" the first
        // "art/a.png" is refused and the second counts.
        for (std::size_t at = f.lower.find(words[w]); at != std::string::npos;
             at = f.lower.find(words[w], at + 1)) {
          if (counts_at(f.lower, at, words[w].size())) {
            found[w] = true;
            break;
          }
        }
      }
    }
  }
  std::vector<bool> loaded(paths.size(), false);
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (found[w]) loaded[owner[w]] = true;
  }
  // Templates are tried last and just for paths still not found, as this test searches the texts
  // again for quoted names.
  for (std::size_t p = 0; p < paths.size(); ++p) {
    if (!loaded[p] && !per_path[p].empty()) loaded[p] = template_test(files, per_path[p]);
  }
  return loaded;
}

// The order of the tests decides mixed cases: with three rows approved and one failed the result
// is 4, not 6. Work in progress comes before rows that wait for review.
int asset_make_state(const art::Asset& asset) {
  const std::vector<art::JobState> rows = art::asset_job_rows(asset);
  const auto approved = static_cast<std::size_t>(std::count_if(
      rows.begin(), rows.end(), [](const art::JobState& r) { return r.status == art::JobStatus::Approved; }));
  auto any = [&rows](art::JobStatus s) {
    return std::any_of(rows.begin(), rows.end(), [s](const art::JobState& r) { return r.status == s; });
  };
  // Also true without rows, when 0 equals 0; the next test covers rows that are all approved while
  // no version is.
  if (asset.approved_version && approved == rows.size()) return 5;
  if (!rows.empty() && approved == rows.size()) return 5;
  if (any(art::JobStatus::Making)) return 1;
  if (any(art::JobStatus::Ready)) return 2;
  if (any(art::JobStatus::Failed)) return 4;
  if (any(art::JobStatus::SentBack)) return 3;
  if (asset_partial_rows(asset)) return 6;
  return asset.approved_version ? 5 : 0;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> asset_partial_rows(const art::Asset& asset) {
  const std::vector<art::JobState> rows = art::asset_job_rows(asset);
  const auto approved = static_cast<std::uint32_t>(std::count_if(
      rows.begin(), rows.end(), [](const art::JobState& r) { return r.status == art::JobStatus::Approved; }));
  if (approved == 0 || approved == rows.size()) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>(approved, static_cast<std::uint32_t>(rows.size()));
}

// An approved version wins even while a newer one is running. An asset in parts is judged by its
// rows instead of its versions, and sent back, failed, partly approved or not begun all give
// AskedFor.
std::optional<WiringState> art_wiring_state(const art::Asset& asset, bool loaded) {
  if (!loaded) return std::nullopt;
  if (asset.approved_version) return WiringState::InGame;
  const auto shape = art::asset_shape(asset);
  const bool in_parts = shape == art::Shape::Sheet || shape == art::Shape::Tileset ||
                        shape == art::Shape::Effect || shape == art::Shape::Icons;
  if (in_parts && !art::asset_parts(asset).empty()) {
    switch (asset_make_state(asset)) {
      case 5: return WiringState::InGame;
      case 2: return WiringState::YourCall;
      case 1: return WiringState::Drawing;
      default: return WiringState::AskedFor;
    }
  }
  auto any = [&asset](art::VersionState s) {
    return std::any_of(asset.versions.begin(), asset.versions.end(),
                       [s](const art::Version& v) { return v.state == s; });
  };
  if (any(art::VersionState::Ready)) return WiringState::YourCall;
  if (any(art::VersionState::Running)) return WiringState::Drawing;
  return WiringState::AskedFor;
}

const art::Asset* next_board_asset(const art::AssetList& list, std::size_t& position) {
  while (position < list.assets.size()) {
    const art::Asset& a = list.assets[position++];
    if (a.kind == art::AssetKind::Image && !a.extra.contains("variant_of")) return &a;
  }
  return nullptr;
}

// The pointers lead into list.assets, so the list must outlive them and stay unchanged.
std::vector<const art::Asset*> counted_assets(const art::AssetList& list) {
  std::vector<const art::Asset*> out;
  std::size_t position = 0;
  while (const art::Asset* a = next_board_asset(list, position)) out.push_back(a);
  return out;
}

CoverageResult art_wiring_coverage(const std::vector<const art::Asset*>& assets,
                                   const GameCodeScan& scan, const std::filesystem::path& root) {
  CoverageResult result;
  std::vector<std::string> targets;
  std::unordered_set<std::string> listed;
  for (const art::Asset* a : assets) {
    targets.push_back(a->target_path);
    listed.insert(normalize_art_path(a->target_path));
  }
  result.loaded = loaded_by_code(scan.files, targets);
  Coverage& c = result.coverage;
  std::uint32_t counted = 0;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    auto state = art_wiring_state(*assets[i], result.loaded[i]);
    // Stored for assets that are not loaded too, so states stays in step with assets.
    result.states.push_back(state);
    if (!state) continue;
    ++counted;
    switch (*state) {
      case WiringState::InGame: ++c.in_game; break;
      case WiringState::YourCall: ++c.your_call; break;
      case WiringState::Drawing: ++c.drawing; break;
      case WiringState::AskedFor: ++c.asked_for; break;
    }
  }
  // Both sides are normalized, so "./Art/A.png" in the list covers a load of "art/a.png".
  for (const CodeImageLoad& load : code_image_loads(scan, root)) {
    if (!listed.contains(normalize_art_path(load.target))) ++c.not_listed;
  }
  // With 10 assets, 6 of them loaded (3 in game, 1 your call, 1 drawing, 1 asked for), and 2 loads
  // not listed, needed is 8, placeholders 4 and unused 4. Placeholders cannot wrap, since in_game
  // and your_call are parts of counted.
  c.needed = counted + c.not_listed;
  c.placeholders = c.needed - c.in_game - c.your_call;
  c.unused = static_cast<std::uint32_t>(assets.size()) - counted;
  c.library = c.unused;
  // A scan that stopped early may have missed references, so the sentence gives its counts as
  // lower bounds.
  c.at_least = scan.truncated;
  if (c.at_least) {
    c.line = "Your game needs at least " + count_text(c.needed) + " images: at least " +
             count_text(c.in_game) + " in the game, at least " + count_text(c.your_call) +
             " your call, at least " + count_text(c.placeholders) + " still placeholders in code.";
  } else {
    c.line = "Your game needs " + count_text(c.needed) + " images: " + count_text(c.in_game) +
             " in the game, " + count_text(c.your_call) + " your call, " +
             count_text(c.placeholders) + " still placeholders in code.";
  }
  if (c.unused == 1) {
    c.unused_line = "1 image in your list is not used by your game code yet.";
  } else if (c.unused > 1) {
    c.unused_line = count_text(c.unused) + " images in your list are not used by your game code yet.";
  }
  return result;
}

Coverage art_wiring_coverage_text(const std::vector<const art::Asset*>& assets,
                                  const GameCodeScan& scan, const std::filesystem::path& root) {
  return art_wiring_coverage(assets, scan, root).coverage;
}

std::optional<PackFact> art_pack_fact(const std::filesystem::path& root,
                                      const boost::json::object& list_extra,
                                      const std::vector<CodeFile>& files) {
  const art::PackSettings settings = art::read_pack_settings(list_extra, art::has_public_folder(root));
  if (!settings.formats.phaser) return std::nullopt;
  PackFact fact;
  fact.folder = settings.folder;
  fact.manifest = settings.folder + "/quillbark-pack.json";
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the manifest's place does not count as
  // packed.
  fact.packed = ::lstat((root / fact.manifest).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  fact.loaded_by_code = is_loaded_by_code(files, fact.manifest);
  if (fact.packed && !fact.loaded_by_code) fact.line = "Packed, not loaded by the game yet";
  return fact;
}

// The JSON object keeps insertion order, so moving a line here changes the order of the reply.
boost::json::object coverage_json(const Coverage& c) {
  boost::json::object o;
  o["needed"] = c.needed;
  o["inGame"] = c.in_game;
  o["yourCall"] = c.your_call;
  o["placeholders"] = c.placeholders;
  o["unused"] = c.unused;
  o["askedFor"] = c.asked_for;
  o["drawing"] = c.drawing;
  o["notListed"] = c.not_listed;
  o["library"] = c.library;
  o["atLeast"] = c.at_least;
  o["line"] = c.line;
  if (c.unused_line) o["unusedLine"] = *c.unused_line;
  return o;
}

boost::json::object pack_fact_json(const PackFact& fact) {
  boost::json::object o;
  o["folder"] = fact.folder;
  o["manifest"] = fact.manifest;
  o["packed"] = fact.packed;
  o["loadedByCode"] = fact.loaded_by_code;
  if (fact.line) o["line"] = *fact.line;
  return o;
}

}  // namespace qb::workspace
