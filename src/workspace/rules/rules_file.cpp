/*
 * Adds one rule to the project's rules.json and makes sure AGENTS.md points at that file. An add
 * is checked on its own first, then up to twice runs a cycle of read, check against the stored
 * rules, insert in id order, encode and guarded write. The stamp taken from the bytes read travels
 * to the write, so a file changed in between is noticed and the cycle starts again from fresh
 * contents. Encoding and decoding must stay in step, because the encoded bytes are decoded once
 * more before they are saved. The only state shared between calls is the test hook, kept behind a
 * mutex.
 */
#include "workspace/rules/rules_file.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/project_files/guarded_write.h"
#include "core/project_files/no_follow_files.h"
#include "core/project_files/project_path.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/text.h"
#include "workspace/review/store.h"

namespace qb::workspace {

namespace {

namespace fs = std::filesystem;
namespace pf = project_files;

constexpr std::string_view kTarget = "quillbark_lib::commands::workspace::rules";
constexpr std::size_t kMaxRulesPerTool = 100;
constexpr std::uint64_t kAgentsMdCap = 8388608;

// Checked only when a rule is added. Decoding takes any string as a tool, so a stored rule with
// another tool name does not make the file unreadable.
constexpr std::array<std::string_view, 18> kTools = {
    "art",     "model",  "anim",     "audio",    "levels",  "lore",
    "code",    "playtest", "unreal", "preview",  "design",  "database",
    "tests",   "release", "publish", "domains",  "vfx",     "writing"};

StoreRefusal refusal(std::string_view reason, std::string_view sentence) {
  return {std::string(reason), std::string(sentence)};
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
// Hold hook_mutex() while using the returned reference, since it is the shared object itself and
// not a copy.
std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}

// Covers line feed, carriage return and tab as well as U+007F to U+009F, which is how a text of
// more than one line gets caught. It needs decoded characters: bytes 0x80 to 0x9F also occur
// inside ordinary UTF-8 sequences.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text's characters (code points) when it is valid UTF-8.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length. For "é", bytes C3 A9, 0xC3 >> 5 is 6, so the length is
    // 2; the lead gives 3, and (3 << 6) | 0x29 is 0xE9.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The bound on k keeps a sequence cut off at the end from being read past the text.
    for (int k = 1; k < len && i + static_cast<std::size_t>(k) < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Folds each run of ASCII white space, line breaks included, into one space and drops it at both
// ends: " a\n\n b " becomes "a b".
std::string words_joined(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // Trailing white space leaves start at the end of the text, and nothing is added for it.
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Placed means the pointer line is in AGENTS.md, whether it was just written or found there.
enum class PointerOutcome { Placed, NotPlaced };

// Creates AGENTS.md with the pointer line, or appends the line to an existing file. Each failure
// is logged and returned as NotPlaced, so trouble with AGENTS.md does not stop the rule from being
// saved.
PointerOutcome place_agents_md_pointer(const fs::path& root) {
  const fs::path agents_md = root / "AGENTS.md";
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(agents_md, ec);
  // A missing file can set ec too, so an error counts only when the type is something other than
  // not_found.
  if (ec && st.type() != fs::file_type::not_found) {
    QB_WARN(kTarget, "AGENTS.md metadata read failed; rules pointer skipped (non-fatal)",
            {"error", ec.message()});
    return PointerOutcome::NotPlaced;
  }
  if (st.type() == fs::file_type::not_found) {
    std::string whole(kRulesPointerLine);
    whole.push_back('\n');
    // The file may appear after the status check above. Creating only when absent keeps another
    // program's new AGENTS.md from being overwritten.
    auto made = pf::create_file_if_absent(agents_md, whole);
    if (!made) {
      QB_WARN(kTarget, "AGENTS.md rules pointer create failed (non-fatal)",
              {"error", made.error().message()});
      return PointerOutcome::NotPlaced;
    }
    if (*made == pf::CreateOutcome::NotCreated) {
      QB_WARN(kTarget, "AGENTS.md appeared during the rules pointer write; skipped (non-fatal)");
      return PointerOutcome::NotPlaced;
    }
    return PointerOutcome::Placed;
  }
  if (st.type() == fs::file_type::symlink) {
    QB_WARN(kTarget, "AGENTS.md is a link or a junction; the rules pointer was not written");
    return PointerOutcome::NotPlaced;
  }
  // The size is asked for only on a regular file; the type test in the condition below turns away
  // folders and other entries whatever size says.
  const auto size = st.type() == fs::file_type::regular ? fs::file_size(agents_md, ec) : 0;
  if (st.type() != fs::file_type::regular || ec || size > kAgentsMdCap) {
    QB_WARN(kTarget, "AGENTS.md is not a file Quillbark reads; the rules pointer was not written");
    return PointerOutcome::NotPlaced;
  }
  auto reader = pf::open_agents_md_checked(agents_md, pf::OpenFor::Read);
  auto text = reader ? reader->read_to_end() : Result<std::string>(std::unexpected(reader.error()));
  if (!text) {
    QB_WARN(kTarget, "AGENTS.md read failed; rules pointer skipped (non-fatal)",
            {"error", text.error().message()});
    return PointerOutcome::NotPlaced;
  }
  // The marker is just the start of the pointer line, so a line whose ending was reworded still
  // counts. This also keeps a second attempt from appending the line twice.
  if (text->find(kRulesPointerMarker) != std::string::npos) return PointerOutcome::Placed;
  std::string addition;
  if (!text->empty()) {
    // Ends an unfinished last line, then leaves one blank line: "abc" gets two line feeds before
    // the pointer, "abc\n" gets one, and an empty file gets none.
    if (!text->ends_with('\n')) addition.push_back('\n');
    addition.push_back('\n');
  }
  addition.append(kRulesPointerLine);
  addition.push_back('\n');
  auto writer = pf::open_agents_md_checked(agents_md, pf::OpenFor::Append);
  auto appended = writer ? writer->write_all(addition) : Result<void>(std::unexpected(writer.error()));
  if (appended && writer) {
    // The appended line is flushed before rules.json can record it as placed. If the flush fails
    // the record is left out, and a later add looks for the marker again.
    if (::fsync(writer->native()) != 0) appended = fail(ErrorKind::Io, "fsync failed");
  }
  if (!appended) {
    QB_WARN(kTarget, "AGENTS.md rules pointer append failed (non-fatal)",
            {"error", appended.error().message()});
    return PointerOutcome::NotPlaced;
  }
  return PointerOutcome::Placed;
}

// What one attempt starts from: the decoded rules and the stamp its write must still match.
struct ReadRules {
  RulesFile file;
  std::optional<std::string> stamp;  // none: no file
};

// A missing folder or file is an empty rule set without a stamp. A file that exists but cannot be
// read or decoded is a refusal, because treating it as empty would let the next save replace its
// rules.
std::expected<ReadRules, StoreRefusal> read_rules(const fs::path& root) {
  auto folder = pf::resolve_in_project(root, kStoreFolder);
  if (!folder) return std::unexpected(refusal_of(folder.error()));
  if (!folder->canonical_target) return ReadRules{};
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(*folder->canonical_target / kRulesFile, ec);
  if (st.type() == fs::file_type::not_found) return ReadRules{};
  const StoreRefusal unreadable =
      refusal("unreadable", "The rules file could not be read, so Quillbark does not change it.");
  auto bytes = pf::read_project_file_capped(*folder, kRulesFile, kRulesFileCap);
  if (!bytes) return std::unexpected(unreadable);
  auto decoded = decode_rules_file(*bytes);
  if (!decoded) return std::unexpected(unreadable);
  // The stamp is taken over the raw bytes and not a new encoding, so a change of layout alone also
  // counts as a change.
  return ReadRules{std::move(*decoded), pf::stamp(*bytes)};
}

}  // namespace

void detail::set_before_rules_write(std::function<void()> h) {
  // The same lock guards the copy taken in add_workspace_rule, so a hook is not replaced while it
  // is being copied.
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

std::optional<std::uint32_t> rule_number(std::string_view id) {
  if (!id.starts_with("r_")) return std::nullopt;
  const std::string_view digits = id.substr(2);
  // Nine digits reach at most 999999999, which fits in 32 bits. Refusing a leading zero gives each
  // number one spelling: "r_7" is an id, "r_07" and "r_0" are not.
  if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

// Writes keys in a fixed order and leaves out agentsMdPointer and fromNote when they are unset,
// which decode_rules_file reads back as unset.
std::string encode_rules_file(const RulesFile& file) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("schema");
  w.string(kRulesSchema);
  if (file.agents_md_pointer) {
    w.key("agentsMdPointer");
    w.string(*file.agents_md_pointer);
  }
  w.key("rules");
  w.begin_array();
  for (const auto& r : file.rules) {
    w.begin_object();
    w.key("id");
    w.string(r.id);
    w.key("tool");
    w.string(r.tool);
    w.key("text");
    w.string(r.text);
    if (r.from_note) {
      w.key("fromNote");
      w.begin_object();
      w.key("item");
      w.string(r.from_note->item);
      w.key("note");
      w.string(r.from_note->note);
      w.end_object();
    }
    w.key("at");
    w.string(r.at);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// One rule that is not an object or lacks a required string rejects the whole text. Skipping it
// instead would drop that rule from the file at the next save.
std::optional<RulesFile> decode_rules_file(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& o = value->as_object();
  RulesFile file;
  // Gives none both for a missing key and for a value that is not a string.
  auto text_at = [](const boost::json::object& obj,
                    std::string_view key) -> std::optional<std::string> {
    const auto* v = obj.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  if (const auto* p = o.if_contains("agentsMdPointer")) {
    if (!p->is_string()) return std::nullopt;
    file.agents_md_pointer = std::string(p->as_string());
  }
  const auto* rules = o.if_contains("rules");
  // A missing "rules" key means no rules yet, while a "rules" value of another type is rejected.
  if (rules == nullptr) return file;
  if (!rules->is_array()) return std::nullopt;
  for (const auto& r : rules->as_array()) {
    if (!r.is_object()) return std::nullopt;
    const auto& ro = r.as_object();
    Rule rule;
    auto id = text_at(ro, "id");
    auto tool = text_at(ro, "tool");
    auto body = text_at(ro, "text");
    auto at = text_at(ro, "at");
    if (!id || !tool || !body || !at) return std::nullopt;
    rule.id = *id;
    rule.tool = *tool;
    rule.text = *body;
    rule.at = *at;
    // The note reference is optional, so a malformed one is dropped and the rule itself is kept.
    if (const auto* fn = ro.if_contains("fromNote"); fn != nullptr && fn->is_object()) {
      auto item = text_at(fn->as_object(), "item");
      auto note = text_at(fn->as_object(), "note");
      if (item && note) rule.from_note = RuleNoteRef{*item, *note};
    }
    file.rules.push_back(std::move(rule));
  }
  return file;
}

std::expected<RuleAdded, StoreRefusal> add_workspace_rule(const fs::path& root,
                                                         const RuleAdd& add,
                                                         std::string_view now) {
  if (std::ranges::find(kTools, add.tool) == kTools.end())
    return std::unexpected(refusal("unknown-tool", "This tool is not a tool of Quillbark."));
  // A note may span lines, so its text is folded into one. Typed text is only trimmed, so a line
  // break inside it stays and is refused below.
  const std::string text = add.from_note ? words_joined(add.text)
                                         : std::string(trim_white_space(add.text));
  if (text.empty()) return std::unexpected(refusal("empty", "A rule needs some text."));
  const std::u32string chars = code_points(text);
  if (std::ranges::any_of(chars, is_control))
    return std::unexpected(refusal("newline", "A rule is one line of text."));
  // Counts code points and not bytes, so 500 two-byte letters still fit.
  if (chars.size() > 500)
    return std::unexpected(refusal("too-long", "A rule holds up to 500 characters."));
  const StoreRefusal invalid_id = refusal("invalid-id", "The rule id is not one Quillbark writes.");
  // Only id and at are taken from the restored rule; its tool and text come from the add itself.
  // The id must parse here because its number is used without a check when the rule is inserted.
  if (add.restore) {
    const std::u32string at = code_points(add.restore->at);
    if (!rule_number(add.restore->id) || at.empty() || at.size() > 40 ||
        std::ranges::any_of(at, is_control))
      return std::unexpected(invalid_id);
  }
  if (add.from_note) {
    const StoreRefusal missing =
        refusal("note-missing", "The note of this rule is not on its item.");
    // Being in kTools is not enough for a rule made from a note: the tool must also parse as a
    // review tool, since the note is looked up on that tool's item.
    auto tool = parse_review_tool(add.tool);
    if (!is_safe_item_name(add.from_note->item) || !is_safe_item_name(add.from_note->note) ||
        !tool)
      return std::unexpected(missing);
    // An absent, unreadable or failed item gives the same refusal as a missing note. This happens
    // once, before the loop, and is not repeated when the save is redone.
    auto item = read_review_item(root, *tool, add.from_note->item);
    if (item.kind != ReadKind::Item ||
        std::ranges::none_of(item.item->notes,
                             [&](const Note& n) { return n.id == add.from_note->note; }))
      return std::unexpected(missing);
  }

  // Two attempts at most. The second reads the file again and repeats the checks against its
  // rules, so an id or text added meanwhile is taken into account.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = read_rules(root);
    if (!read) return std::unexpected(read.error());
    RulesFile file = std::move(read->file);
    std::size_t of_tool = 0;
    std::uint32_t highest = 0;
    // Each refusal is judged against every rule before the next one is.
    const auto any_rule = [&](auto&& pred) { return std::ranges::any_of(file.rules, pred); };
    if (add.restore && any_rule([&](const Rule& r) { return r.id == add.restore->id; }))
      return std::unexpected(refusal("restore-in-use",
                                     "Another rule has this id, so the rule was not added back."));
    if (any_rule([&](const Rule& r) { return r.tool == add.tool && r.text == text; }))
      return std::unexpected(refusal("duplicate", "This tool already has this rule."));
    if (add.from_note && any_rule([&](const Rule& r) { return r.from_note == add.from_note; }))
      return std::unexpected(refusal("note-used", "This note is already a rule."));
    // The limit counts this tool's rules only, but ids are shared by the whole file, so the
    // highest number is taken over all tools.
    for (const auto& r : file.rules) {
      if (r.tool == add.tool) ++of_tool;
      if (auto n = rule_number(r.id)) highest = std::max(highest, *n);
    }
    if (of_tool >= kMaxRulesPerTool)
      return std::unexpected(refusal("full", "This tool has 100 rules. Remove one first."));

    Rule rule{.id = {}, .tool = add.tool, .text = text, .from_note = add.from_note, .at = {}};
    if (add.restore) {
      rule.id = add.restore->id;
      rule.at = add.restore->at;
    } else {
      // One more than 999999999 would have ten digits, which rule_number rejects, and the
      // dereference below relies on a valid id.
      if (highest >= 999999999u) return std::unexpected(invalid_id);
      // Gaps are not filled: with r_1 and r_4 stored, the new rule is r_5.
      rule.id = "r_" + std::to_string(highest + 1);
      rule.at = std::string(now);
    }
    const std::uint32_t number = *rule_number(rule.id);
    // Finds the first rule with a larger number. Restoring r_3 among r_1, r_2 and r_5 puts it
    // before r_5; a new id is the highest and goes to the end.
    auto at = std::ranges::find_if(file.rules, [&](const Rule& r) {
      auto n = rule_number(r.id);
      return n && *n > number;
    });
    file.rules.insert(at, rule);

    // Runs before encoding so the time of placing is saved together with the rule. Once recorded,
    // later adds leave AGENTS.md alone; while it is unset, each add that gets this far tries
    // again.
    if (!file.agents_md_pointer &&
        place_agents_md_pointer(root) == PointerOutcome::Placed)
      file.agents_md_pointer = std::string(now);

    const std::string bytes = encode_rules_file(file);
    if (bytes.size() > kRulesFileCap)
      return std::unexpected(
          refusal("too-large", "The rules file would be over 1 MB, so the rule was not saved."));
    // Bytes that the decoder rejects must not be saved, or the next read would refuse the file as
    // unreadable.
    if (!decode_rules_file(bytes)) return std::unexpected(failed_refusal());

    // The folders are made before the store folder is resolved, because on a project's first rule
    // there is nothing to resolve yet.
    if (auto r = ensure_store_dirs(root, kStoreFolder)) return std::unexpected(*r);
    if (auto r = write_store_file(root, kStoreFolder, ".gitattributes", "* text eol=lf\n"))
      return std::unexpected(*r);
    auto folder = pf::resolve_in_project(root, kStoreFolder);
    if (!folder) return std::unexpected(refusal_of(folder.error()));
    // An entry such as "Rules.json" stops the save, since some file systems treat both names as
    // one file.
    switch (has_case_clash(*folder, kRulesFile)) {
      case ClashState::Clash:
        return std::unexpected(case_clash_refusal());
      case ClashState::Link:
        return std::unexpected(link_refusal());
      case ClashState::Failed:
        return std::unexpected(failed_refusal());
      case ClashState::None:
        break;
    }
    sweep_part_files(*folder);
    {
      std::function<void()> before;
      {
        std::lock_guard lock(hook_mutex());
        // The hook is copied under the lock and run outside it, so a hook that sets another hook
        // does not deadlock on the mutex.
        before = hook();
      }
      if (before) before();
    }
    // Left empty when the read found no file, so the write expects none. Otherwise it is a view
    // into read->stamp, which lives until this attempt ends.
    std::optional<std::string_view> expected;
    if (read->stamp) expected = *read->stamp;
    auto written = pf::write_project_file_guarded(root, kStoreFolder, kRulesFile,
                                                  part_file_prefix(kRulesFile), kRulesFileCap,
                                                  expected, bytes);
    if (written) return RuleAdded{std::move(rule), add.restore.has_value()};
    switch (written.error().kind) {
      case pf::GuardedWriteErrorKind::Conflict:
        // Continues the attempt loop, not the switch. A second conflict ends the loop and returns
        // the conflict refusal.
        continue;
      case pf::GuardedWriteErrorKind::Link:
        return std::unexpected(link_refusal());
      case pf::GuardedWriteErrorKind::Path:
        return std::unexpected(written.error().path ? refusal_of(*written.error().path)
                                                    : failed_refusal());
      case pf::GuardedWriteErrorKind::Io:
        return std::unexpected(failed_refusal());
    }
  }
  return std::unexpected(conflict_refusal());
}

}  // namespace qb::workspace
