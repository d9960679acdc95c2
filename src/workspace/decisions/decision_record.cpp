/*
 * Builds, checks, writes and reads the JSON text of a decision, either a single one about one item
 * or a batch over 2 to 100 items. A new single decision enters through build_decision_record,
 * which fills in the id and time and then validates. Stored text goes through parse_top and then
 * the decoder its schema tag selects, and that decoder ends in the same validator, so both paths
 * hold a record to one set of rules. The validators compare the listed effects with
 * effects_for_decision. The text functions only format what they get, so validation has to come
 * first. Refusals carry a code and a sentence, while the readers return a bare code.
 */
#include "workspace/decisions/decision_record.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <set>

#include <boost/json.hpp>

#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/uuid.h"

namespace qb::workspace {
namespace {

// Nine digits, the same ceiling that is_choice sets by length: "v999999999" is the longest choice
// it accepts.
constexpr std::uint32_t kMaxRound = 999999999;

// Both views point at string literals, so a Sentence can be copied or kept without owning any
// text.
struct Sentence {
  std::string_view code;
  std::string_view text;
};

// Searched from the top by decision_refusal, so each code needs one entry here. A code without an
// entry still works, but gets the general "could not save" sentence.
constexpr std::array kSentences{
    Sentence{"invalid-id", "The decision has an id that Quillbark does not accept."},
    Sentence{"invalid-at", "The decision has a time that Quillbark does not accept."},
    Sentence{"invalid-schema", "This decision has a format that Quillbark does not read here."},
    Sentence{"invalid-kind", "This decision has a kind that Quillbark does not know."},
    Sentence{"invalid-tool", "Decisions can be made for 2D Art and Code items only."},
    Sentence{"invalid-item",
             "This item has a name that cannot be a file name, so the decision was not saved."},
    Sentence{"invalid-round", "A decision must name a version of the item."},
    Sentence{"invalid-via", "The decision names a way to decide that Quillbark does not know."},
    Sentence{"invalid-safety-mode",
             "The decision names an AI permissions setting that Quillbark does not know."},
    Sentence{"invalid-choice", "Only a set choice names a version, written as v and a number."},
    Sentence{"invalid-notes", "Only a send back names notes, and it names 1 to 200 of them."},
    Sentence{"invalid-reviewed-commits",
             "A Code approval must name the 1 to 50 commits that it approved. No other decision "
             "names commits."},
    Sentence{"invalid-undoes",
             "Only an undo names an earlier decision, and an undo must name one."},
    Sentence{"invalid-effects", "The effects of this decision do not match its kind."},
    Sentence{"invalid-used",
             "Only a send back of a model can carry a spend figure, and it must come from the "
             "Tripo table."},
    Sentence{"invalid-batch-items", "Approve all needs 2 to 100 different items."},
    Sentence{"batch-too-large",
             "These items are too many to save as one decision. Approve fewer items at a time."},
    Sentence{"too-large", "A decision file is over 64 KB, so Quillbark does not read it."},
    Sentence{"exists", "This decision is already saved, so Quillbark did not save it again."},
    Sentence{"failed", "Quillbark could not save the review file. Try again."},
    Sentence{"link",
             "A folder of the review store is a link or a junction, so Quillbark does not write "
             "there."},
    Sentence{"invalid-name", "The name of this decision file is not valid."},
    Sentence{"unreadable", "A decision file could not be read."},
};

// Lets the validators return a refusal directly where an empty optional means that the record
// passed.
std::optional<StoreRefusal> refuse(std::string_view code) { return decision_refusal(code); }

// Upper-case digits are refused, so an id has one spelling and can be compared as plain text.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty view as well; is_choice rules that case out with its minimum length.
bool all_digits(std::string_view s) { return std::ranges::all_of(s, is_digit); }

// Digits at [pos, pos + n) as a number, or -1.
int digits_at(std::string_view s, std::size_t pos, std::size_t n) {
  // The caller must have checked the length, since s[i] is read without a bounds test. With at
  // most four digits per call the value cannot overflow.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Seconds of a UTC civil time that names a real second; nullopt otherwise.
std::optional<std::int64_t> civil_seconds(int y, int mo, int d, int h, int mi, int s) {
  // A -1 from digits_at fails these tests, so the callers pass its results on unchecked. Second 60
  // is refused too, so a leap second is not a valid time. The day has no upper limit here; the
  // round trip below finds days that the month does not have.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC and carries impossible days forward: 30 February 2023 becomes 2
  // March 2023.
  const std::time_t t = timegm(&tm);
  std::tm back{};
  // A carried date comes back with another day or month (2 is not 30), which gives it away. The
  // hour, minute and second are already in range and cannot carry, so they need no comparison.
  if (gmtime_r(&t, &back) == nullptr || back.tm_mday != d || back.tm_mon != mo - 1) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

// "away" and "reopen" are tied together: a reopen must come by "away", and the only other kind
// that may do so is an undo. Any other kind can use the four remaining ways.
bool check_kind_via(std::string_view kind, std::string_view via) {
  static constexpr std::array kVias{"item-page", "chat", "review", "rule", "away"};
  if (std::ranges::find(kVias, via) == kVias.end()) return false;
  if (kind == "reopen") return via == "away";
  if (via == "away") return kind == "undo";
  return true;
}

bool is_safety_mode(std::string_view s) {
  return s == "careful" || s == "balanced" || s == "autonomous";
}

// "v1" and "v12" pass; "v", "v0" and "v012" do not. Without leading zeros each version has one
// spelling. The size test comes first, so c[0] and c[1] exist when they are read.
bool is_choice(std::string_view c) {
  return c.size() >= 2 && c.size() <= 10 && c[0] == 'v' && c[1] != '0' &&
         all_digits(c.substr(1));
}

// A repeated id fails because insert reports that it is already in the set. The set holds views
// into `notes`, which outlives it.
bool notes_ok(const std::vector<std::string>& notes) {
  if (notes.empty() || notes.size() > kMaxNotes) return false;
  std::set<std::string_view> seen;
  for (const auto& id : notes) {
    if (!is_note_id(id) || !seen.insert(id).second) return false;
  }
  return true;
}

// An empty list is refused, so a list that is present names at least one commit.
bool commits_ok(const std::vector<std::string>& commits) {
  return !commits.empty() && commits.size() <= 50 && std::ranges::all_of(commits, [](auto& c) {
           return check_commit_id(c);
         });
}

// Compares the whole list, so the order and the class of each effect count, not just the types.
std::optional<StoreRefusal> effects_match(std::string_view kind, std::string_view tool,
                                          const std::vector<EffectDecl>& effects) {
  auto expected = effects_for_decision(kind, tool);
  // Passes on the table's own refusal, so a "choose" for code is reported as "no-set-choice"
  // rather than "invalid-effects".
  if (!expected) return expected.error();
  if (*expected != effects) return refuse("invalid-effects");
  return std::nullopt;
}

// The link is required for an undo and forbidden for other kinds, and an undo cannot name its own
// id. Whether the named decision exists is not checked here.
bool undoes_ok(const std::optional<std::string>& undoes, std::string_view kind,
               std::string_view id) {
  if (kind != "undo") return !undoes.has_value();
  return undoes.has_value() && check_decision_id(*undoes) && *undoes != id;
}

// The record's written text form.

void pretty(std::string& out, const boost::json::value& v, int depth) {
  // Two spaces per level: at depth 1, members are indented by 4 and the closing bracket by 2. The
  // opening bracket gets no indent because it follows its key on the same line.
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<std::size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    // Boost.JSON objects iterate in insertion order, so the order of assignments in the text
    // builders below is the key order in the file.
    for (const auto& m : o) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      json::append_string(out, m.key());
      out += ": ";
      pretty(out, m.value(), depth + 1);
    }
    out += "\n" + close + "}";
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out += ",\n";
      out += pad;
      pretty(out, a[i], depth + 1);
    }
    out += "\n" + close + "]";
  } else if (v.is_string()) {
    json::append_string(out, v.as_string());
  } else if (v.is_uint64()) {
    // Rounds and credits are stored as uint64 by the builders and come through here.
    out += std::to_string(v.as_uint64());
  } else if (v.is_int64()) {
    out += std::to_string(v.as_int64());
  }
}

boost::json::array text_list(const std::vector<std::string>& list) {
  boost::json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

boost::json::array effects_value(const std::vector<EffectDecl>& effects) {
  boost::json::array a;
  for (const auto& e : effects) {
    boost::json::object o;
    o["type"] = e.type;
    o["class"] = e.cls;
    a.emplace_back(std::move(o));
  }
  return a;
}

// The final newline is part of the text, so it counts towards the size cap that the batch
// validator applies.
std::string finish_text(const boost::json::object& o) {
  std::string out;
  pretty(out, o, 0);
  out += "\n";
  return out;
}

// Strict decoding of a stored record: unknown keys and nulls are refused.

struct Fields {
  // A reference, so the JSON object must outlive the Fields that reads it.
  const boost::json::object& o;
  // Initialise a Fields with braces, as a named variable: that keeps the array behind this list
  // alive as long as the variable. A copied list would not keep it alive.
  std::initializer_list<std::string_view> known;
  // Drops to false at the first problem and never returns to true. The getters then hand back a
  // default or partial value, so a caller reads its fields first and must test this before it uses
  // them.
  bool ok = true;

  // Has to be called explicitly, because the getters only look at the keys they are asked for and
  // would pass over an extra one.
  bool only_known() {
    for (const auto& m : o) {
      if (std::ranges::find(known, std::string_view(m.key())) == known.end()) ok = false;
    }
    return ok;
  }
  const boost::json::value* get(std::string_view key) { return o.if_contains(key); }
  std::string text(std::string_view key) {
    const auto* v = get(key);
    if (v == nullptr || !v->is_string()) {
      ok = false;
      return {};
    }
    return std::string(v->as_string());
  }
  // A missing key is fine, but a key that is present with a value other than a string still clears
  // `ok`.
  std::optional<std::string> opt_text(std::string_view key) {
    if (get(key) == nullptr) return std::nullopt;
    return text(key);
  }
  std::uint32_t u32(std::string_view key) {
    const auto* v = get(key);
    if (v != nullptr && v->is_uint64() && v->as_uint64() <= UINT32_MAX) {
      return static_cast<std::uint32_t>(v->as_uint64());
    }
    // The Boost.JSON parser gives a small number such as 3 as int64, so this is the usual branch
    // for stored text. A negative number, one over UINT32_MAX or one with a fraction falls through
    // and clears `ok`.
    if (v != nullptr && v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= UINT32_MAX) {
      return static_cast<std::uint32_t>(v->as_int64());
    }
    ok = false;
    return 0;
  }
  // Nullopt means that the key is absent, while an empty array gives an empty list. The validators
  // treat the two differently: an empty "notes" on an approve is refused.
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) {
    const auto* v = get(key);
    if (v == nullptr) return std::nullopt;
    std::vector<std::string> out;
    if (!v->is_array()) {
      ok = false;
      return out;
    }
    for (const auto& e : v->as_array()) {
      if (!e.is_string()) {
        ok = false;
        return out;
      }
      out.emplace_back(e.as_string());
    }
    return out;
  }
  std::vector<EffectDecl> effects(std::string_view key) {
    const auto* v = get(key);
    std::vector<EffectDecl> out;
    if (v == nullptr || !v->is_array()) {
      ok = false;
      return out;
    }
    for (const auto& e : v->as_array()) {
      if (!e.is_object()) {
        ok = false;
        return out;
      }
      Fields f{e.as_object(), {"type", "class"}};
      f.only_known();
      EffectDecl d{f.text("type"), f.text("class")};
      // The nested reader has its own flag, so its result must be carried over or a bad entry
      // would go unnoticed.
      ok = ok && f.ok;
      out.push_back(std::move(d));
    }
    return out;
  }
};

// Searches at every depth. An optional value is written by leaving its key out, so a null has no
// meaning in a record.
bool has_null(const boost::json::value& v) {
  if (v.is_null()) return true;
  if (v.is_object()) {
    return std::ranges::any_of(v.as_object(), [](const auto& m) { return has_null(m.value()); });
  }
  if (v.is_array()) return std::ranges::any_of(v.as_array(), has_null);
  return false;
}

std::expected<boost::json::object, std::string> parse_top(std::string_view text) {
  // Checked before parsing, so oversized text costs no parse. A byte order mark counts towards the
  // size, as it is removed only afterwards.
  if (text.size() > kDecisionTextCap) return std::unexpected("too-large");
  // Drops a UTF-8 byte order mark, which is not part of the JSON grammar.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  json::ParseOptions options;
  options.reject_duplicates = true;
  auto parsed = json::parse(text, options);
  if (!parsed || !parsed->is_object()) return std::unexpected("unreadable");
  const auto* schema = parsed->as_object().if_contains("schema");
  // read_decision_text takes the tag with at() and as_string(), which throw on a missing key or
  // another type, so both cases must end here.
  if (schema == nullptr || !schema->is_string()) return std::unexpected("unreadable");
  return std::move(parsed->as_object());
}

// Any problem, from a wrong type to a rule broken in validate_decision_record, comes back as plain
// "unreadable".
std::expected<Decision, std::string> decode_single(const boost::json::object& o) {
  if (has_null(o)) return std::unexpected("unreadable");
  Fields f{o,
           {"schema", "id", "at", "kind", "tool", "item", "round", "choice", "notes",
            "reviewedCommits", "via", "safetyMode", "effects", "undoes", "used"}};
  f.only_known();
  Decision d;
  d.schema = f.text("schema");
  d.id = f.text("id");
  d.at = f.text("at");
  d.kind = f.text("kind");
  d.tool = f.text("tool");
  d.item = f.text("item");
  d.round = f.u32("round");
  d.choice = f.opt_text("choice");
  d.notes = f.opt_texts("notes");
  d.reviewed_commits = f.opt_texts("reviewedCommits");
  d.via = f.text("via");
  d.safety_mode = f.text("safetyMode");
  d.effects = f.effects("effects");
  d.undoes = f.opt_text("undoes");
  if (const auto* u = f.get("used")) {
    if (!u->is_object()) return std::unexpected("unreadable");
    Fields uf{u->as_object(), {"service", "credits", "label"}};
    uf.only_known();
    d.used = Used{uf.text("service"), uf.u32("credits"), uf.text("label")};
    // `uf` does not report to `f`, so it needs its own test before the function goes on.
    if (!uf.ok) return std::unexpected("unreadable");
  }
  // `f.ok` goes first, so the validator never sees the default values left by a failed getter.
  if (!f.ok || validate_decision_record(d)) return std::unexpected("unreadable");
  return d;
}

// The batch form has "items" in place of "item" and "round", and has no choice, notes or used.
// Such a key at the top level counts as unknown and refuses the record.
std::expected<BatchDecision, std::string> decode_batch(const boost::json::object& o) {
  if (has_null(o)) return std::unexpected("unreadable");
  Fields f{o,
           {"schema", "id", "at", "kind", "tool", "items", "via", "safetyMode", "effects",
            "undoes"}};
  f.only_known();
  BatchDecision b;
  b.schema = f.text("schema");
  b.id = f.text("id");
  b.at = f.text("at");
  b.kind = f.text("kind");
  b.tool = f.text("tool");
  const auto* items = f.get("items");
  if (items == nullptr || !items->is_array()) return std::unexpected("unreadable");
  for (const auto& e : items->as_array()) {
    if (!e.is_object()) return std::unexpected("unreadable");
    Fields itf{e.as_object(), {"item", "round", "reviewedCommits"}};
    itf.only_known();
    BatchItem it{itf.text("item"), itf.u32("round"), itf.opt_texts("reviewedCommits")};
    // Tested for each entry, since every entry has its own reader and one bad item refuses the
    // whole batch.
    if (!itf.ok) return std::unexpected("unreadable");
    b.items.push_back(std::move(it));
  }
  b.via = f.text("via");
  b.safety_mode = f.text("safetyMode");
  b.effects = f.effects("effects");
  b.undoes = f.opt_text("undoes");
  if (!f.ok || validate_batch_decision_record(b)) return std::unexpected("unreadable");
  return b;
}

}  // namespace

// Keeps an unknown code as given, so the caller can still tell the cases apart.
StoreRefusal decision_refusal(std::string_view code) {
  for (const auto& s : kSentences) {
    if (s.code == code) return {std::string(s.code), std::string(s.text)};
  }
  return {std::string(code), "Quillbark could not save the review file. Try again."};
}

// The single table of what each kind sets off. An empty list is a success that means nothing has
// to run; an error means that the kind is not possible for that tool. A change here also makes
// stored records unreadable if they list the old effects, because the decoders validate against
// it.
std::expected<std::vector<EffectDecl>, StoreRefusal> effects_for_decision(std::string_view kind,
                                                                          std::string_view tool) {
  const bool art = tool == "art";
  if (!art && tool != "code") return std::unexpected(decision_refusal("invalid-tool"));
  if (kind == "approve") {
    if (art) return std::vector<EffectDecl>{{"art-approve", "T"}};
    return std::vector<EffectDecl>{};
  }
  if (kind == "choose") {
    if (art) return std::vector<EffectDecl>{{"art-approve", "T"}};
    return std::unexpected(StoreRefusal{
        "no-set-choice", "Code work has no set choices. Approve it or send it back."});
  }
  if (kind == "go-back") {
    if (art) return std::vector<EffectDecl>{{"art-approve", "T"}};
    return std::unexpected(StoreRefusal{
        "not-runnable", "Going back to an older version is not available for Code work yet."});
  }
  if (kind == "send-back") {
    if (art) return std::vector<EffectDecl>{{"art-request", "T"}};
    return std::vector<EffectDecl>{{"code-send-back", "send"}};
  }
  if (kind == "not-now" || kind == "undo") return std::vector<EffectDecl>{};
  if (kind == "reopen") {
    if (art) return std::vector<EffectDecl>{};
    return std::unexpected(
        StoreRefusal{"not-runnable", "Reopen for review works for 2D Art items only."});
  }
  return std::unexpected(decision_refusal("invalid-kind"));
}

// Takes 12 hex digits with the dashes removed, which makes 14 characters with the prefix, the
// length check_decision_id expects.
std::string new_decision_id() {
  std::string hex;
  for (char c : new_uuid_v4()) {
    if (c != '-') hex.push_back(c);
  }
  return "d_" + hex.substr(0, 12);
}

bool check_decision_id(std::string_view id) {
  return id.size() == 14 && id.starts_with("d_") && std::ranges::all_of(id.substr(2), is_lower_hex);
}

// Only the form 2024-05-06T07:08:09Z is accepted: no fraction and no offset. The length test must
// stay first, as it guards the indexed reads after it.
std::optional<std::int64_t> parse_decision_time(std::string_view t) {
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != 'Z') {
    return std::nullopt;
  }
  return civil_seconds(digits_at(t, 0, 4), digits_at(t, 5, 2), digits_at(t, 8, 2),
                       digits_at(t, 11, 2), digits_at(t, 14, 2), digits_at(t, 17, 2));
}

// The same time without dashes and colons, such as 20240506T070809Z, which is what
// decision_file_name writes.
bool is_decision_stamp(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
  return civil_seconds(digits_at(s, 0, 4), digits_at(s, 4, 2), digits_at(s, 6, 2),
                       digits_at(s, 9, 2), digits_at(s, 11, 2), digits_at(s, 13, 2))
      .has_value();
}

// Only full-length ids pass; a shortened commit id is refused.
bool check_commit_id(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) && std::ranges::all_of(id, is_lower_hex);
}

std::string rfc3339_text(std::int64_t unix_ms) {
  // Division rounds towards zero, so times before 1970 need one second less: -1 ms gives 0 - 1 =
  // -1, which is 23:59:59 on 31 December 1969. Exact seconds such as -1000 have no remainder and
  // stay as they are.
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  const auto n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return {buf.data(), n};
}

// An empty result means valid. The checks stop at the first failure, so a record with several
// faults reports only the earliest.
std::optional<StoreRefusal> validate_decision_record(const Decision& r) {
  static constexpr std::array kKinds{"approve", "choose",  "not-now", "send-back",
                                     "go-back", "undo",    "reopen"};
  if (r.schema != kDecisionSchemaV1) return refuse("invalid-kind");
  if (!check_decision_id(r.id)) return refuse("invalid-id");
  if (!parse_decision_time(r.at)) return refuse("invalid-at");
  if (std::ranges::find(kKinds, r.kind) == kKinds.end()) return refuse("invalid-kind");
  if (r.tool != "art" && r.tool != "code") return refuse("invalid-tool");
  if (!is_safe_item_name(r.item)) return refuse("invalid-item");
  if (r.round == 0 || r.round > kMaxRound) return refuse("invalid-round");
  if (!check_kind_via(r.kind, r.via)) return refuse("invalid-via");
  if (!is_safety_mode(r.safety_mode)) return refuse("invalid-safety-mode");
  // The first half fails when just one side holds: a "choose" without a choice, or a choice on
  // another kind. The next two checks use the same pattern for notes and commits.
  if ((r.kind == "choose") != r.choice.has_value() || (r.choice && !is_choice(*r.choice))) {
    return refuse("invalid-choice");
  }
  if ((r.kind == "send-back") != r.notes.has_value() || (r.notes && !notes_ok(*r.notes))) {
    return refuse("invalid-notes");
  }
  const bool code_approve = r.kind == "approve" && r.tool == "code";
  if (code_approve != r.reviewed_commits.has_value() ||
      (r.reviewed_commits && !commits_ok(*r.reviewed_commits))) {
    return refuse("invalid-reviewed-commits");
  }
  if (!undoes_ok(r.undoes, r.kind, r.id)) return refuse("invalid-undoes");
  // Comes after the tool and kind checks, so the refusals left to return here are a pair that is
  // not possible and a list that differs.
  if (auto e = effects_match(r.kind, r.tool, r.effects)) return e;
  // Must accept exactly what build_decision_record fills in: 40 or 45 credits, labelled "about".
  if (r.used && (r.kind != "send-back" || r.tool != "art" || r.used->service != "tripo" ||
                 r.used->label != "about" || (r.used->credits != 45 && r.used->credits != 40))) {
    return refuse("invalid-used");
  }
  return std::nullopt;
}

// Unlike a single record, a batch is also measured as text, because up to 100 items with 50
// commits each can pass every other rule and still be too big.
std::optional<StoreRefusal> validate_batch_decision_record(const BatchDecision& r) {
  if (r.schema != kDecisionSchemaV2) return refuse("invalid-schema");
  if (!check_decision_id(r.id)) return refuse("invalid-id");
  if (!parse_decision_time(r.at)) return refuse("invalid-at");
  if (r.kind != "approve-batch" && r.kind != "undo") return refuse("invalid-kind");
  if (r.tool != "art" && r.tool != "code") return refuse("invalid-tool");
  if (r.via != "list" && r.via != "inbox") return refuse("invalid-via");
  if (!is_safety_mode(r.safety_mode)) return refuse("invalid-safety-mode");
  if (r.items.size() < 2 || r.items.size() > 100) return refuse("invalid-batch-items");
  std::set<std::string_view> seen;
  for (const auto& it : r.items) {
    if (!is_safe_item_name(it.item)) return refuse("invalid-item");
    // An item may appear once, even if the rounds differ.
    if (!seen.insert(it.item).second) return refuse("invalid-batch-items");
    if (it.round == 0 || it.round > kMaxRound) return refuse("invalid-round");
    // The commits belong to the items here, and an undo of a code batch must list them as well,
    // since the rule looks at the tool and not at the kind.
    if ((r.tool == "code") != it.reviewed_commits.has_value() ||
        (it.reviewed_commits && !commits_ok(*it.reviewed_commits))) {
      return refuse("invalid-reviewed-commits");
    }
  }
  if (!undoes_ok(r.undoes, r.kind, r.id)) return refuse("invalid-undoes");
  // The effects table does not know "approve-batch", so it is looked up as "approve". The list
  // covers the batch as a whole and is not repeated for each item.
  if (auto e = effects_match(r.kind == "undo" ? "undo" : "approve", r.tool, r.effects)) return e;
  // Uses the cap that parse_top applies, so a batch that passes is not turned away for size when
  // it is read back.
  if (batch_decision_json_text(r).size() > kDecisionTextCap) return refuse("batch-too-large");
  return std::nullopt;
}

// 2024-05-06T07:08:09Z with id d_0123456789ab gives 20240506T070809Z-d_0123456789ab.json. The
// stamp has a fixed width and comes first, so names sort by time and then by id.
std::expected<std::string, StoreRefusal> decision_file_name(std::string_view id,
                                                            std::string_view at) {
  if (!check_decision_id(id)) return std::unexpected(decision_refusal("invalid-id"));
  if (!parse_decision_time(at)) return std::unexpected(decision_refusal("invalid-at"));
  std::string stamp;
  for (char c : at) {
    if (c != '-' && c != ':') stamp.push_back(c);
  }
  return stamp + "-" + std::string(id) + ".json";
}

std::optional<DecisionName> parse_decision_file_name(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  const auto base = name.substr(0, name.size() - 5);
  // 16 characters of stamp, one dash and 14 of id make 31, so the dash sits at index 16 and the id
  // starts at 17.
  if (base.size() != 31 || base[16] != '-') return std::nullopt;
  const auto stamp = base.substr(0, 16);
  const auto id = base.substr(17);
  if (!is_decision_stamp(stamp) || !check_decision_id(id)) return std::nullopt;
  return DecisionName{std::string(stamp), std::string(id)};
}

// Optional keys are left out when empty, never written as null, because the decoder refuses nulls.
// A key added here must also be added to the known list in decode_single, or the new files become
// unreadable.
std::string decision_json_text(const Decision& r) {
  boost::json::object o;
  o["schema"] = r.schema;
  o["id"] = r.id;
  o["at"] = r.at;
  o["kind"] = r.kind;
  o["tool"] = r.tool;
  o["item"] = r.item;
  o["round"] = static_cast<std::uint64_t>(r.round);
  if (r.choice) o["choice"] = *r.choice;
  if (r.notes) o["notes"] = text_list(*r.notes);
  if (r.reviewed_commits) o["reviewedCommits"] = text_list(*r.reviewed_commits);
  o["via"] = r.via;
  o["safetyMode"] = r.safety_mode;
  o["effects"] = effects_value(r.effects);
  if (r.undoes) o["undoes"] = *r.undoes;
  if (r.used) {
    boost::json::object u;
    u["service"] = r.used->service;
    u["credits"] = static_cast<std::uint64_t>(r.used->credits);
    u["label"] = r.used->label;
    o["used"] = std::move(u);
  }
  return finish_text(o);
}

// Also called by validate_batch_decision_record to measure the size, so it must not call that
// validator itself.
std::string batch_decision_json_text(const BatchDecision& r) {
  boost::json::object o;
  o["schema"] = r.schema;
  o["id"] = r.id;
  o["at"] = r.at;
  o["kind"] = r.kind;
  o["tool"] = r.tool;
  boost::json::array items;
  for (const auto& it : r.items) {
    boost::json::object io;
    io["item"] = it.item;
    io["round"] = static_cast<std::uint64_t>(it.round);
    if (it.reviewed_commits) io["reviewedCommits"] = text_list(*it.reviewed_commits);
    items.emplace_back(std::move(io));
  }
  o["items"] = std::move(items);
  o["via"] = r.via;
  o["safetyMode"] = r.safety_mode;
  o["effects"] = effects_value(r.effects);
  if (r.undoes) o["undoes"] = *r.undoes;
  return finish_text(o);
}

std::string decision_file_text(const DecisionFile& file) {
  if (const auto* d = std::get_if<Decision>(&file)) return decision_json_text(*d);
  return batch_decision_json_text(std::get<BatchDecision>(file));
}

// The errors are "too-large", "unreadable" and "unsupported-schema". The last means that the text
// is a JSON object with a tag that neither decoder handles.
std::expected<DecisionFile, std::string> read_decision_text(std::string_view text) {
  auto top = parse_top(text);
  if (!top) return std::unexpected(top.error());
  const std::string tag(top->at("schema").as_string());
  if (tag == kDecisionSchemaV1) {
    auto d = decode_single(*top);
    if (!d) return std::unexpected(d.error());
    return DecisionFile{std::move(*d)};
  }
  if (tag == kDecisionSchemaV2) {
    auto b = decode_batch(*top);
    if (!b) return std::unexpected(b.error());
    return DecisionFile{std::move(*b)};
  }
  return std::unexpected("unsupported-schema");
}

// A valid batch gives "unsupported-schema" here, the same code as an unknown tag.
std::expected<Decision, std::string> read_single_decision_text(std::string_view text) {
  auto file = read_decision_text(text);
  if (!file) return std::unexpected(file.error());
  if (auto* d = std::get_if<Decision>(&*file)) return std::move(*d);
  return std::unexpected("unsupported-schema");
}

std::expected<Decision, StoreRefusal> build_decision_record(DecisionValues v) {
  std::optional<Used> used;
  // Set only when the send back concerns a model: true gives 40 credits and false gives 45. On any
  // other kind or tool even false is refused, and this happens before the other values are looked
  // at.
  if (v.glb_model) {
    if (v.kind != "send-back" || v.tool != "art") {
      return std::unexpected(decision_refusal("invalid-used"));
    }
    used = Used{"tripo", *v.glb_model ? 40U : 45U, "about"};
  }
  Decision d;
  // `v` was taken by value, so its members can be moved out. A given id or time is kept as it is
  // and judged by the validator below.
  d.id = v.id ? std::move(*v.id) : new_decision_id();
  d.at = v.at ? std::move(*v.at)
              : rfc3339_text(static_cast<std::int64_t>(std::time(nullptr)) * 1000);
  d.kind = std::move(v.kind);
  d.tool = std::move(v.tool);
  d.item = std::move(v.item);
  d.round = v.round;
  d.choice = std::move(v.choice);
  d.notes = std::move(v.notes);
  d.reviewed_commits = std::move(v.reviewed_commits);
  d.via = std::move(v.via);
  d.safety_mode = std::move(v.safety_mode);
  // The effects are the caller's and are not filled in here, so they must equal what
  // effects_for_decision returns for this kind and tool. The schema is not set either and keeps
  // the default of Decision.
  d.effects = std::move(v.effects);
  d.undoes = std::move(v.undoes);
  d.used = std::move(used);
  if (auto refusal = validate_decision_record(d)) return std::unexpected(*refusal);
  return d;
}

// Gives readers one shape for both forms: a single decision becomes one entry with no index, and a
// batch of three becomes entries 0, 1 and 2 with a count of 3.
std::vector<DecisionEntry> decision_entries(const DecisionFile& file) {
  if (const auto* d = std::get_if<Decision>(&file)) return {DecisionEntry{*d, std::nullopt, 1}};
  const auto& b = std::get<BatchDecision>(file);
  std::vector<DecisionEntry> out;
  for (std::size_t i = 0; i < b.items.size(); ++i) {
    // The entry keeps the batch's schema and kind, so it is a view of one item and would not pass
    // validate_decision_record. All entries share one id.
    Decision e;
    e.schema = b.schema;
    e.id = b.id;
    e.at = b.at;
    e.kind = b.kind;
    e.tool = b.tool;
    e.item = b.items[i].item;
    e.round = b.items[i].round;
    e.reviewed_commits = b.items[i].reviewed_commits;
    e.via = b.via;
    e.safety_mode = b.safety_mode;
    // Every entry gets the full list, so adding up effects over the entries would count those of
    // the batch once per item.
    e.effects = b.effects;
    e.undoes = b.undoes;
    out.push_back({std::move(e), i, b.items.size()});
  }
  return out;
}

}  // namespace qb::workspace
