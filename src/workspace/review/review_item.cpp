/*
 * Checks the bytes of a review file into a ReviewItem and writes an item back in one fixed layout.
 * On the way in, the JSON is parsed, a Reader copies the members of each object into a struct
 * while noting broken types, and the rule functions then judge the values; the first broken rule
 * refuses the file. New notes pass the same target, position and text rules in make_note, so both
 * ways in agree. On the way out, small append helpers build the text by hand so that member order
 * and spacing stay fixed. Nothing here touches the disk or keeps state between calls.
 */
#include "workspace/review/review_item.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>

#include <boost/json.hpp>

#include "core/project_files/guarded_write.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/text.h"

namespace qb::workspace {

namespace {

constexpr std::string_view kUnreadable =
    "The review file of this item could not be read, so Quillbark does not change it.";
// The 1 MB in this sentence is kReviewFileCap (1048576 bytes); change the two together.
constexpr std::string_view kTooLarge =
    "The review file of this item is over 1 MB, so Quillbark does not change it.";

StoreRefusal invalid_note(std::string_view sentence) {
  return {"invalid-note", std::string(sentence)};
}

// Calls `fn(code_point)` for each scalar value; false when the text is not UTF-8.
template <class Fn>
bool for_each_scalar(std::string_view text, Fn&& fn) {
  // U8_NEXT works on unsigned bytes with signed 32-bit indexes, and it moves i past the bytes it
  // has read, so the loop has no step of its own.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for a malformed sequence, such as a cut-off character, an
    // overlong form or an encoded surrogate.
    if (c < 0) return false;
    // A callback that returns false ends the walk early, and the result is still true although the
    // rest was not looked at. A caller that stops early and needs valid UTF-8 must therefore check
    // scalar_count as well.
    if (!fn(c)) return true;
  }
  return true;
}

// Tab and newline count as control characters here; is_note_text lets those two through itself.
bool is_control(UChar32 c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Compares with '0' to '9' directly, so neither the locale nor digits of other scripts matter.
// Empty text is not a number.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Nine digits at most keep the value below the 32-bit limit (999999999 is under 2147483647). With
// no leading zero, a number has one spelling: "7" passes while "07" and "0" do not, so ids can be
// compared as text. is_digits has to run before front(), because it turns away empty text.
bool is_round_number(std::string_view text) {
  return text.size() <= 9 && is_digits(text) && text.front() != '0';
}

// Accepts a relative path with forward slashes. The character rules come first, then the path is
// cut at each slash and the parts are judged one by one.
bool is_code_path(std::string_view path) {
  auto count = scalar_count(path);
  if (!count || *count < 1 || *count > 300) return false;
  if (has_control_chars(path)) return false;
  // Refusing the colon rules out drive letters such as "C:", and refusing the backslash leaves "/"
  // as the single separator the split below has to know.
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // An empty part catches a leading slash ("/src"), a doubled one ("a//b") and a trailing one
    // ("src/"). Refusing "." and ".." keeps the path from climbing out of its base folder.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The limit counts characters and not bytes: 500 emoji of four bytes each are 2000 bytes and still
// pass.
bool is_note_text(std::string_view text) {
  auto count = scalar_count(text);
  if (!count || *count < 1 || *count > 500) return false;
  bool only_space = true;
  bool bad = false;
  for_each_scalar(text, [&](UChar32 c) {
    // A carriage return is not among the exceptions, so text with "\r\n" line ends is refused.
    if (is_control(c) && c != '\t' && c != '\n') {
      bad = true;
      return false;
    }
    // Uses the Unicode White_Space property, so a note made of no-break spaces counts as blank
    // just like one of plain spaces.
    if (!u_isUWhiteSpace(c)) only_space = false;
    return true;
  });
  return !bad && !only_space;
}

// Both ends belong to the range. NaN and the infinities are refused.
bool in_range(double v, double lo, double hi) {
  return std::isfinite(v) && v >= lo && v <= hi;
}

// Round half away from zero to `places` decimals; zero is always +0.0.
double round_to(double v, double scale) {
  // Example with scale 1e4: 0.123456 becomes 1234.56, rounds to 1235 and gives 0.1235. An input of
  // -0.0 passes the range check because it equals 0, so the next line turns it into +0.0;
  // otherwise it could be written with a minus sign.
  double r = std::round(v * scale) / scale;
  return r == 0.0 ? 0.0 : r;
}

// Returns nothing when the place is acceptable and the refusal when it is not, so a filled result
// means failure. Three shapes pass: no place at all, a position alone, and a position with a time.
std::optional<StoreRefusal> check_place(std::optional<double> x, std::optional<double> y,
                                        std::optional<double> t) {
  if (x && y) {
    // A position is a fraction of the picture, so 0.5 and 0.5 is its middle whatever its size in
    // pixels, and both edges are allowed.
    if (!in_range(*x, 0.0, 1.0) || !in_range(*y, 0.0, 1.0)) {
      return invalid_note("The note position must be inside the picture.");
    }
    // 86400 seconds is 24 hours, the same limit parse_review_file sets for the length of a
    // session.
    if (t && !in_range(*t, 0.0, 86400.0)) {
      return invalid_note("The note time must be a moment of the video.");
    }
    return std::nullopt;
  }
  if (!x && !y) {
    if (t) return invalid_note("A note at a moment of the video needs a position.");
    return std::nullopt;
  }
  // Reached when exactly one of x and y is set.
  return invalid_note("A note position needs both a left and a top value, or neither.");
}

bool is_status(std::string_view s) {
  return s == "new" || s == "sent" || s == "working" || s == "done";
}

// Strict reading of one object: every key known, each read once.
struct Reader {
  // Held by reference, so the parsed JSON must outlive the Reader. The flag below only ever goes
  // from true to false, which lets a caller read several members in a row and check once at the
  // end.
  const boost::json::object& object;
  bool ok = true;

  // Compares names alone and says nothing about missing members; those show up when text() reads
  // them. A key given twice is already refused by the parser options.
  bool only_keys(std::initializer_list<std::string_view> known) {
    for (const auto& member : object) {
      bool found = false;
      for (auto k : known) found = found || member.key() == k;
      if (!found) return ok = false;
    }
    return ok;
  }
  // A member set to null is treated like one that is not there.
  const boost::json::value* optional(std::string_view key) const {
    const auto* v = object.if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // For required members: a missing, null or non-string value clears ok and gives an empty string.
  // An empty string in the file is accepted here and left to the rule functions.
  std::string text(std::string_view key) {
    const auto* v = optional(key);
    if (v == nullptr || !v->is_string()) {
      ok = false;
      return {};
    }
    std::string out(v->as_string());
    if (!is_valid_utf8(out)) ok = false;
    return out;
  }
  // For optional members: absence is no error, but a value of another type is. A whole number such
  // as 1 may be held as an integer, so each of the number kinds is turned into a double.
  std::optional<double> number(std::string_view key) {
    const auto* v = optional(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_double()) return v->as_double();
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    ok = false;
    return std::nullopt;
  }
};

// Checks the shape of the object only. Whether the kind suits the tool and the texts keep their
// limits is decided in parse_review_file.
std::optional<Source> read_source(const boost::json::value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  Reader r{v->as_object()};
  if (!r.only_keys({"kind", "ref", "path"})) return std::nullopt;
  Source s{r.text("kind"), r.text("ref"), r.text("path")};
  if (!r.ok) return std::nullopt;
  return s;
}

std::optional<Session> read_session(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  Reader r{v.as_object()};
  if (!r.only_keys({"importedAt", "bytes", "lengthSec"})) return std::nullopt;
  Session s;
  s.imported_at = r.text("importedAt");
  const auto* bytes = r.optional("bytes");
  if (bytes == nullptr) return std::nullopt;
  // The parser may hold a whole number as signed or unsigned, so both are taken. A negative count
  // or a fraction such as 12.5 ends in the last branch and is refused.
  if (bytes->is_uint64()) {
    s.bytes = bytes->as_uint64();
  } else if (bytes->is_int64() && bytes->as_int64() >= 0) {
    s.bytes = static_cast<std::uint64_t>(bytes->as_int64());
  } else {
    return std::nullopt;
  }
  // A missing length is fine, but one of the wrong type clears ok, so the check has to come after
  // this read.
  s.length_sec = r.number("lengthSec");
  if (!r.ok) return std::nullopt;
  return s;
}

// Reads the members without judging them; id, place, text and status rules follow in
// parse_review_file.
std::optional<Note> read_note(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  Reader r{v.as_object()};
  if (!r.only_keys({"id", "target", "x", "y", "timeSec", "text", "status", "at"})) {
    return std::nullopt;
  }
  Note n;
  n.id = r.text("id");
  n.target = r.text("target");
  n.x = r.number("x");
  n.y = r.number("y");
  n.time_sec = r.number("timeSec");
  n.text = r.text("text");
  n.status = r.text("status");
  n.at = r.text("at");
  if (!r.ok) return std::nullopt;
  return n;
}

// The path must match in full: for id "r1" it is ".quillbark/workspace/recordings/r1.mp4" or the
// same with ".webm". A file elsewhere, or one named after another item, is refused.
bool is_recording_path(std::string_view path, std::string_view id) {
  const std::string base = ".quillbark/workspace/recordings/" + std::string(id);
  return path == base + ".mp4" || path == base + ".webm";
}

// The tag as the format sentence shows it: no control characters, at most 80 scalars.
std::string shown_tag(std::string_view tag) {
  std::string out;
  std::size_t kept = 0;
  for_each_scalar(tag, [&](UChar32 c) {
    // Control characters are dropped before the count is looked at, so they use up none of the 80
    // places.
    if (is_control(c)) return true;
    if (kept == 80) return false;
    append_utf8(out, static_cast<char32_t>(c));
    ++kept;
    return true;
  });
  return out;
}

void indent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Writes the separator before a member and not after it, so no comma is left at the end when
// optional members are skipped. Each object needs its own first flag, starting as true.
void member(std::string& out, int level, std::string_view key, bool& first) {
  out += first ? "\n" : ",\n";
  first = false;
  indent(out, level);
  json::append_string(out, key);
  out += ": ";
}

void text_member(std::string& out, int level, std::string_view key, std::string_view value,
                 bool& first) {
  member(out, level, key, first);
  json::append_string(out, value);
}

void number_member(std::string& out, int level, std::string_view key, double value, bool& first) {
  member(out, level, key, first);
  json::append_double(out, value);
}

// The level is that of the braces, and members sit one deeper. serialize_review_item passes 2, so
// members get six spaces and the closing brace four. Unset numbers are left out rather than
// written as null. The caller has already indented the opening brace.
void write_note(std::string& out, int level, const Note& n) {
  out += "{";
  bool first = true;
  text_member(out, level + 1, "id", n.id, first);
  text_member(out, level + 1, "target", n.target, first);
  if (n.x) number_member(out, level + 1, "x", *n.x, first);
  if (n.y) number_member(out, level + 1, "y", *n.y, first);
  if (n.time_sec) number_member(out, level + 1, "timeSec", *n.time_sec, first);
  text_member(out, level + 1, "text", n.text, first);
  text_member(out, level + 1, "status", n.status, first);
  text_member(out, level + 1, "at", n.at, first);
  out += "\n";
  indent(out, level);
  out += "}";
}

}  // namespace

// These words are stored in the review file and also name the tool's folder in the store, so
// changing one would cut off the files already saved under it.
std::string_view tool_word(ReviewTool tool) {
  switch (tool) {
    case ReviewTool::Art:
      return "art";
    case ReviewTool::Code:
      return "code";
    case ReviewTool::Playtest:
      return "playtest";
  }
  return "art";
}

// parse_review_file demands exactly this kind for the tool, so a file whose source belongs to
// another tool is refused.
std::string_view source_kind_of(ReviewTool tool) {
  switch (tool) {
    case ReviewTool::Art:
      return "art-asset";
    case ReviewTool::Code:
      return "gsd-plan";
    case ReviewTool::Playtest:
      return "recording";
  }
  return "art-asset";
}

// The comparison is exact: "Art" is refused.
std::expected<ReviewTool, StoreRefusal> parse_review_tool(std::string_view word) {
  if (word == "art") return ReviewTool::Art;
  if (word == "code") return ReviewTool::Code;
  if (word == "playtest") return ReviewTool::Playtest;
  return std::unexpected(
      StoreRefusal{"invalid-tool", "Review notes can be kept for 2D Art and Code items only."});
}

// Windows reserves these names even when an extension follows, so the part before the first dot
// decides: "Con.tar.gz" is reserved, "console.txt" is not. Without a dot the whole name is
// compared.
bool is_reserved_device_stem(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  const std::string stem = ascii_lower(name.substr(0, name.find('.')));
  for (auto r : kReserved) {
    if (stem == r) return true;
  }
  return false;
}

// The name becomes a file name in the store. Since only ASCII passes, the 120 bytes are also 120
// characters. With no slash allowed and no dot at either end, neither "..", a hidden file nor a
// path into another folder can come through.
bool is_safe_item_name(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return !is_reserved_device_stem(name);
}

bool is_note_id(std::string_view id) {
  return is_round_number(id);
}

// The callback never stops early, so a count is given only after the whole text has proved to be
// UTF-8. The other text rules rely on that and call this first.
std::optional<std::size_t> scalar_count(std::string_view text) {
  std::size_t n = 0;
  if (!for_each_scalar(text, [&](UChar32) {
        ++n;
        return true;
      })) {
    return std::nullopt;
  }
  return n;
}

// Stops at the first hit, which also keeps found from being overwritten by the next character. In
// malformed text the walk ends at the bad bytes and the result can be false, so callers check
// scalar_count beforehand.
bool has_control_chars(std::string_view text) {
  bool found = false;
  for_each_scalar(text, [&](UChar32 c) {
    found = is_control(c);
    return !found;
  });
  return found;
}

// The time of a note needs no more than this, while the import time of a session must also pass
// is_rfc3339_date_time.
bool is_stamp_text(std::string_view text) {
  auto count = scalar_count(text);
  return count && *count >= 1 && *count <= 40 && !has_control_chars(text);
}

// Reads the date and time at fixed positions, then walks over an optional fraction and ends with
// the zone, which must close the text.
bool is_rfc3339_date_time(std::string_view t) {
  // Gives nothing when the digits would run past the end or another character is met, so short
  // text is refused without reading outside it.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto at = [&](std::size_t i, char c) { return i < t.size() && t[i] == c; };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return false;
  if (!at(4, '-') || !at(7, '-') || !(at(10, 'T') || at(10, 't')) || !at(13, ':') || !at(16, ':')) {
    return false;
  }
  // February is listed with 29 days; the leap year test below takes the 29th away from ordinary
  // years. By that test 2000 is a leap year and 1900 is not.
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1]) return false;
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*month == 2 && *day == 29 && !leap) return false;
  // Second 60 is let through because RFC 3339 allows leap seconds.
  if (*hour > 23 || *minute > 59 || *second > 60) return false;
  // Position 19 follows the seconds. For "2026-03-01T09:30:05.25+02:00" the fraction moves i to
  // 22, the sign is found there, the hours are read at 23 and the minutes at 26, and 22 + 6 equals
  // the length of 28.
  std::size_t i = 19;
  if (at(i, '.')) {
    ++i;
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // A dot without a digit after it is not a fraction.
    if (i == start) return false;
  }
  if (at(i, 'Z') || at(i, 'z')) return i + 1 == t.size();
  if (!at(i, '+') && !at(i, '-')) return false;
  auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
  return oh && om && at(i + 3, ':') && *oh <= 23 && *om <= 59 && i + 6 == t.size();
}

bool is_source_text(std::string_view text) {
  auto count = scalar_count(text);
  return count && *count >= 1 && *count <= 300 && !has_control_chars(text);
}

// Takes "round:3" for each tool and "round:3:file:src/a.cpp" for code items. In the second, the
// rest after the prefix is "3:file:src/a.cpp", the colon at 1 ends the number, and what follows
// ":file:" must be a code path.
bool is_target_valid(ReviewTool tool, std::string_view target) {
  constexpr std::string_view kRound = "round:";
  if (!target.starts_with(kRound)) return false;
  std::string_view rest = target.substr(kRound.size());
  const std::size_t colon = rest.find(':');
  if (!is_round_number(rest.substr(0, colon))) return false;
  if (colon == std::string_view::npos) return true;
  constexpr std::string_view kFile = ":file:";
  rest = rest.substr(colon);
  if (tool != ReviewTool::Code || !rest.starts_with(kFile)) return false;
  return is_code_path(rest.substr(kFile.size()));
}

// Checks target, place and text in that order and returns the sentence for the first that fails.
// The id and the time are taken as given; a bad one is noticed when save_review_item parses its
// own output.
std::expected<Note, StoreRefusal> make_note(ReviewTool tool, const NoteInput& input, std::string id,
                                            std::string at) {
  if (!is_target_valid(tool, input.target)) {
    return std::unexpected(invalid_note("The note must name a version of this item."));
  }
  if (auto refusal = check_place(input.x, input.y, input.time_sec)) {
    return std::unexpected(std::move(*refusal));
  }
  if (!is_note_text(input.text)) {
    return std::unexpected(invalid_note("A note must hold 1 to 500 characters."));
  }
  Note note;
  note.id = std::move(id);
  note.target = input.target;
  // After check_place, x and y are either both set or both empty, and a time comes only with a
  // position. Rounding cannot push a value out of range, because the limits 0, 1 and 86400 are
  // themselves rounded values.
  if (input.x && input.y) {
    note.x = round_to(*input.x, 1e4);
    note.y = round_to(*input.y, 1e4);
    if (input.time_sec) note.time_sec = round_to(*input.time_sec, 1e3);
  }
  note.text = input.text;
  note.status = "new";
  note.at = std::move(at);
  return note;
}

std::expected<ReviewItem, StoreRefusal> parse_review_file(std::string_view bytes, ReviewTool tool,
                                                          std::string_view expected_id) {
  // The size is checked before any parsing, so an oversized file costs no parse work.
  if (bytes.size() > kReviewFileCap) return std::unexpected(too_large_refusal());
  const auto unreadable = [] { return std::unexpected(unreadable_refusal()); };
  // An editor may have put a byte order mark in front, and the JSON parser should not see it. The
  // view is this function's own copy, so a fingerprint the caller takes of its bytes still covers
  // the mark.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  json::ParseOptions options;
  // Without this, a repeated key would leave a single value visible to the Reader and the file
  // would pass as if it had one.
  options.reject_duplicates = true;
  auto parsed = json::parse(bytes, options);
  if (!parsed || !parsed->is_object()) return unreadable();
  const auto& top = parsed->as_object();

  // The format is checked before the keys, so a file in another format gets the sentence that
  // names its format even if it holds keys unknown here.
  const auto* schema = top.if_contains("schema");
  if (schema == nullptr || !schema->is_string()) return unreadable();
  const std::string tag(schema->as_string());
  if (tag != kReviewSchemaV1 && tag != kReviewSchemaV2) {
    return std::unexpected(
        StoreRefusal{"unreadable", "The review file of this item uses the format " +
                                       shown_tag(tag) + ", which Quillbark cannot read."});
  }

  Reader r{top};
  if (!r.only_keys({"schema", "id", "tool", "source", "session", "notes"})) return unreadable();
  ReviewItem item;
  item.schema = tag;
  item.tool = tool;
  item.id = r.text("id");
  const std::string word = r.text("tool");
  // The id must equal the one the caller looked for, so a review file copied or renamed to another
  // item's name is refused.
  if (!r.ok || item.id != expected_id || word != tool_word(tool)) return unreadable();

  auto source = read_source(top.if_contains("source"));
  if (!source || source->kind != source_kind_of(tool) || !is_source_text(source->ref) ||
      !is_source_text(source->path)) {
    return unreadable();
  }
  item.source = std::move(*source);

  const auto* session = r.optional("session");
  // A session is required for a playtest and forbidden for the other tools. Null counts as no
  // session in both cases.
  if (tool == ReviewTool::Playtest) {
    if (session == nullptr) return unreadable();
    auto s = read_session(*session);
    if (!s || (s->length_sec && !in_range(*s->length_sec, 0.0, 86400.0)) ||
        !is_stamp_text(s->imported_at) || !is_rfc3339_date_time(s->imported_at) ||
        s->bytes > 2147483648ULL) {
      return unreadable();
    }
    // A recording refers to itself: its source ref is the item's own id, and its path is built
    // from that id.
    if (item.source.ref != item.id || !is_recording_path(item.source.path, item.id)) {
      return unreadable();
    }
    item.session = std::move(*s);
  } else if (session != nullptr) {
    return unreadable();
  }

  const auto* notes = top.if_contains("notes");
  // The cap also bounds the duplicate search below: 200 notes need at most 19900 comparisons.
  if (notes == nullptr || !notes->is_array() || notes->as_array().size() > kMaxNotes) {
    return unreadable();
  }
  // The first format has no notes without a position, so there a note lacking x or y breaks the
  // file; the second allows them. review_schema_for makes the matching choice when writing.
  const bool v1 = tag == kReviewSchemaV1;
  for (const auto& value : notes->as_array()) {
    auto note = read_note(value);
    if (!note || !is_note_id(note->id)) return unreadable();
    // Ids must be unique, since first_note_text finds a note by its id and stops at the first
    // match.
    for (const auto& earlier : item.notes) {
      if (earlier.id == note->id) return unreadable();
    }
    if (!is_target_valid(tool, note->target) || (v1 && (!note->x || !note->y)) ||
        check_place(note->x, note->y, note->time_sec) || !is_note_text(note->text) ||
        !is_status(note->status) || !is_stamp_text(note->at)) {
      return unreadable();
    }
    item.notes.push_back(std::move(*note));
  }
  return item;
}

// Picks the older format as long as each note has a position, which includes an empty list. One
// note without a position is enough for the second.
std::string_view review_schema_for(std::span<const Note> notes) {
  for (const auto& n : notes) {
    if (!n.x || !n.y) return kReviewSchemaV2;
  }
  return kReviewSchemaV1;
}

// Writes the schema the item carries without checking it against the notes, so the caller must set
// it from review_schema_for first. Changing order or spacing here changes the file fingerprint of
// items whose content is the same.
std::string serialize_review_item(const ReviewItem& item) {
  std::string out = "{";
  bool first = true;
  text_member(out, 1, "schema", item.schema, first);
  text_member(out, 1, "id", item.id, first);
  text_member(out, 1, "tool", tool_word(item.tool), first);
  member(out, 1, "source", first);
  {
    out += "{";
    bool f = true;
    text_member(out, 2, "kind", item.source.kind, f);
    text_member(out, 2, "ref", item.source.ref, f);
    text_member(out, 2, "path", item.source.path, f);
    out += "\n  }";
  }
  if (item.session) {
    member(out, 1, "session", first);
    out += "{";
    bool f = true;
    text_member(out, 2, "importedAt", item.session->imported_at, f);
    member(out, 2, "bytes", f);
    // Written as an integer, so a byte count never takes on a fraction or an exponent.
    out += std::to_string(item.session->bytes);
    if (item.session->length_sec) number_member(out, 2, "lengthSec", *item.session->length_sec, f);
    out += "\n  }";
  }
  member(out, 1, "notes", first);
  if (item.notes.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < item.notes.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      indent(out, 2);
      write_note(out, 2, item.notes[i]);
    }
    out += "\n  ]";
  }
  out += "\n}\n";
  return out;
}

// Names and order repeat those of write_note, and unset numbers are left out here too. A change to
// one belongs in the other.
void write_note_members(json::Writer& w, const Note& n) {
  w.key("id");
  w.string(n.id);
  w.key("target");
  w.string(n.target);
  if (n.x) {
    w.key("x");
    w.number(*n.x);
  }
  if (n.y) {
    w.key("y");
    w.number(*n.y);
  }
  if (n.time_sec) {
    w.key("timeSec");
    w.number(*n.time_sec);
  }
  w.key("text");
  w.string(n.text);
  w.key("status");
  w.string(n.status);
  w.key("at");
  w.string(n.at);
}

// Hashes the compact form, so the layout of the file has no effect, while a change to any member,
// the status included, gives another value.
std::string note_fingerprint(const Note& n) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_note_members(w, n);
  w.end_object();
  return project_files::stamp(out);
}

// Covers the raw bytes, so even a changed space or line end gives another value.
std::string file_fingerprint(std::string_view bytes) {
  return project_files::stamp(bytes);
}

// The order of the ids decides, not that of the notes: with ids "9", "4" and notes 4, 9 the text
// of note 9 is returned. Ids without a note are passed over.
std::optional<std::string> first_note_text(std::span<const Note> notes,
                                           std::span<const std::string> ids) {
  for (const auto& id : ids) {
    for (const auto& n : notes) {
      if (n.id == id) return n.text;
    }
  }
  return std::nullopt;
}

StoreRefusal unreadable_refusal() {
  return {"unreadable", std::string(kUnreadable)};
}
StoreRefusal too_large_refusal() {
  return {"too-large", std::string(kTooLarge)};
}

}  // namespace qb::workspace
