#pragma once
// The review file of one workspace item: where the item comes from, the notes
// the user pinned on it and, for a playtest recording, the imported session.
// One UTF-8 JSON object per file, read strictly (an unknown key, a broken rule
// or another format makes the whole file unreadable) and written in one exact
// form so that a read-back always gives the same bytes.
//
//   auto item = parse_review_file(bytes, ReviewTool::Code, "a__p-PLAN");
//   item->notes.push_back(*make_note(ReviewTool::Code, input, "7", at));
//   item->schema = std::string(review_schema_for(item->notes));
//   std::string text = serialize_review_item(*item);
//
// Character counts are Unicode scalar values; a text that is not UTF-8 is
// unreadable.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::json {
class Writer;
}  // namespace qb::json

namespace qb::workspace {

inline constexpr std::string_view kReviewSchemaV1 = "quillbark.review-item/1";
inline constexpr std::string_view kReviewSchemaV2 = "quillbark.review-item/2";
inline constexpr std::uint64_t kReviewFileCap = 1048576;
inline constexpr std::size_t kMaxNotes = 200;

enum class ReviewTool : std::uint8_t { Art, Code, Playtest };

// "art", "code", "playtest".
std::string_view tool_word(ReviewTool tool);
// "art-asset", "gsd-plan", "recording".
std::string_view source_kind_of(ReviewTool tool);

// The pair every review-store refusal carries: a kebab-case code for the
// front end and one sentence for the user.
struct StoreRefusal {
  std::string reason;
  std::string sentence;

  friend bool operator==(const StoreRefusal&, const StoreRefusal&) = default;
};

struct Source {
  std::string kind;
  std::string ref;
  std::string path;

  friend bool operator==(const Source&, const Source&) = default;
};

struct Session {
  std::string imported_at;
  std::uint64_t bytes = 0;
  std::optional<double> length_sec;

  friend bool operator==(const Session&, const Session&) = default;
};

struct Note {
  std::string id;
  std::string target;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> time_sec;
  std::string text;
  std::string status;
  std::string at;

  friend bool operator==(const Note&, const Note&) = default;
};

struct ReviewItem {
  std::string schema;
  std::string id;
  ReviewTool tool = ReviewTool::Art;
  Source source;
  std::optional<Session> session;
  std::vector<Note> notes;

  friend bool operator==(const ReviewItem&, const ReviewItem&) = default;
};

// What the front end sends for a new note.
struct NoteInput {
  std::string target;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> time_sec;
  std::string text;
};

std::expected<ReviewTool, StoreRefusal> parse_review_tool(std::string_view word);

// 1 to 120 of [A-Za-z0-9._-], not starting or ending with ".", and no
// reserved device name before the first ".".
bool is_safe_item_name(std::string_view name);
// The part before the first "." in ASCII lower case is a reserved device name
// (con, prn, aux, nul, com1..9, lpt1..9).
bool is_reserved_device_stem(std::string_view name);

// 1 to 9 digits without a leading "0".
bool is_note_id(std::string_view id);
// 1 to 40 scalar values, no control character.
bool is_stamp_text(std::string_view text);
// Scalar count; nullopt when the text is not UTF-8.
std::optional<std::size_t> scalar_count(std::string_view text);
// Holds U+0000..U+001F or U+007F..U+009F.
bool has_control_chars(std::string_view text);
// A full RFC 3339 date-time ("2026-03-01T09:30:05Z", with an optional
// fraction and a "Z" or numeric offset).
bool is_rfc3339_date_time(std::string_view text);

// "ref" and "path" of a source: 1 to 300 scalar values, no control character.
bool is_source_text(std::string_view text);
bool is_target_valid(ReviewTool tool, std::string_view target);

std::expected<Note, StoreRefusal> make_note(ReviewTool tool, const NoteInput& input, std::string id,
                                            std::string at);

std::expected<ReviewItem, StoreRefusal> parse_review_file(std::string_view bytes, ReviewTool tool,
                                                          std::string_view expected_id);

std::string_view review_schema_for(std::span<const Note> notes);
std::string serialize_review_item(const ReviewItem& item);

// The note's members in their stored order, into an object the caller opened:
// the fingerprint and the wire form must name the same members.
void write_note_members(json::Writer& w, const Note& note);
// Lowercase hex SHA-256 of the note's compact JSON.
std::string note_fingerprint(const Note& note);
// Lowercase hex SHA-256 of the bytes as read.
std::string file_fingerprint(std::string_view bytes);

std::optional<std::string> first_note_text(std::span<const Note> notes,
                                           std::span<const std::string> ids);

// The sentences every review caller shares.
StoreRefusal unreadable_refusal();
StoreRefusal too_large_refusal();

}  // namespace qb::workspace
