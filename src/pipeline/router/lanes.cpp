/*
 * Sorts a user message into a lane by matching fixed phrases, lengths and the state of the board.
 * lane_signals runs the separate readers and collects their answers, then decide_lane walks those
 * signals in a strict order and yields a lane, a parking answer or a request to ask the
 * classifier. A classifier's result goes through normalise_classified, which treats a greenfield
 * board differently, and apply_lane_floor can raise a lane afterwards. Apart from the constant
 * phrase tables nothing is shared, so each function depends on its arguments alone.
 */
#include "pipeline/router/lanes.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "board/card_title_text.h"
#include "board/plan_mirror.h"
#include "util/json/json.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::pipeline {

namespace {

constexpr std::string_view kCapturePhrases[] = {"remember to", "note that", "don't forget", "make a note"};
constexpr std::string_view kStatusPhrases[] = {"where are we", "how does", "what's the status",
                                  "what is the status", "status update"};
constexpr std::string_view kBuildPhrases[] = {
    "build a ",      "build an ",       "build me ",          "build us ",        "build out ",
    "create a ",     "create an ",      "design",             "architect",        "migrate",
    "refactor",      "implement",       "redesign",           "rewrite",          "rework",
    "overhaul",      "from scratch",    "new app",            "new feature",      "scaffold",
    "set up the project", "data model", "crud",               "into phases",      "into milestones",
    "organise it into", "organize it into", "mvp",            "prototype",        "clone of",
    "greenfield"};
constexpr std::string_view kBuildVerbs[] = {"build", "create", "make", "add",
                               "set up", "bootstrap", "port", "write"};
// Matched as substrings, so the leading space in " app" keeps words such as "happy" from counting
// as a product.
constexpr std::string_view kProductNouns[] = {" app",    "web app",  "website", "dashboard",    "game",
                                 "feature", "endpoint", "schema",  "database",     "login",
                                 "auth",    "sign up",  "sign-up", "landing page", "data model",
                                 "crud"};
// Compared with the whole message, not searched inside it, so entries must be lower case and carry
// no closing punctuation.
constexpr std::string_view kContinuations[] = {
    "continue",       "continue the run", "continue please",  "please continue", "keep going",
    "keep going please", "go on",         "carry on",         "resume",          "resume the run",
    "proceed",        "start",            "start it",         "start the board", "start the run",
    "start the work", "start working",    "run",              "run it",          "run the board",
    "run the run",    "run the plan",     "dispatch",         "dispatch the board", "begin",
    "get started",    "go",               "go ahead",         "lets go",         "let's go"};
constexpr std::string_view kSmallEditOpeners[] = {"create a ", "create an "};
constexpr std::string_view kSmallQualifiers[] = {"simple", "single", "small",   "basic",
                                    "quick",  "just a", "just one", " one "};
constexpr std::string_view kTestDataPhrases[] = {"test password", "test login", "test account", "test user",
                                    "test credential", "seed ", "add a test"};
// The two "create" entries also stand in kSmallEditOpeners; looks_like_small_edit skips exactly
// these two when the message is exempt, so the spelling must stay the same in both lists and in
// that loop.
constexpr std::string_view kBigWorkWords[] = {"build",        "create a ",   "create an ", "design",
                                 "architect",    "migrate",     "refactor",   "implement",
                                 "redesign",     "rewrite",     "rework",     "overhaul",
                                 "from scratch", "new app",     "new feature", "scaffold",
                                 "set up the project", "investigate", "research", "compare",
                                 "evaluate",     "figure out"};
constexpr std::string_view kSmallChangePhrases[] = {"test password", "test login", "test account", "test user",
                                       "test credential", "seed ", "rename ", "typo", "tweak",
                                       "change the ", "update the ", "set the ", "bump ",
                                       "adjust the ", "add a test"};
constexpr std::string_view kNoPlanPhrases[] = {"do not plan", "don't plan", "do not research",
                                  "just create", "only create", "stop after"};
// Compared with whole words that were already lowered, so "nothing" does not count as "not".
constexpr std::string_view kNegations[] = {"not", "don't", "dont", "never", "won't", "wont",
                              "cannot", "can't", "cant", "doesn't", "doesnt"};

// The position is the meaning: lane_token indexes by the Lane value and parse_lane casts the index
// back, so the order must follow the enum.
constexpr std::array<std::string_view, 8> kTokens = {"ANSWER",   "FAST",         "QUICK",
                                                     "PIPELINE", "DEBUG",        "MILESTONE-OP",
                                                     "CAPTURE",  "STATUS"};

// Lowers ASCII letters only, which is enough because the tables searched with it are plain ASCII.
std::string normalised(std::string_view message) {
  return ascii_lower(trim_white_space(message));
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Takes the table by array reference so its size is deduced. Hits are substrings without word
// borders: "auth" is also found in "author".
template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return contains(text, w); });
}

// Counts code points by leaving out UTF-8 continuation bytes (10xxxxxx), so "é" is two bytes but
// counts as one and the length limits treat scripts alike.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A letter, digit or apostrophe of a word (non-ASCII bytes count as letters).
bool word_byte(unsigned char c) { return is_ascii_alnum(c) || c == '\'' || c >= 0x80; }

// True only for an object whose id starts with "ph-request" and whose cards all have the origin
// "request". Anything missing or of the wrong type answers false, so a malformed phase counts as
// planned work.
bool request_phase(const json::Value& phase) {
  if (!phase.is_object()) return false;
  const auto& obj = phase.as_object();
  const auto* id = obj.if_contains("id");
  if (!id || !id->is_string() || !std::string_view(id->as_string()).starts_with("ph-request"))
    return false;
  const auto* cards = obj.if_contains("cards");
  // all-cards-match would hold trivially for an empty list, so a phase without cards is turned
  // away here.
  if (!cards || !cards->is_array() || cards->as_array().empty()) return false;
  for (const auto& card : cards->as_array()) {
    if (!card.is_object()) return false;
    const auto* origin = card.as_object().if_contains("origin");
    if (!origin || !origin->is_string() || origin->as_string() != "request") return false;
  }
  return true;
}

}  // namespace

const LaneCatalogRow& lane_catalog_row(Lane lane) {
  return kLaneCatalog[static_cast<std::size_t>(lane)];
}

std::string_view lane_token(Lane lane) { return kTokens[static_cast<std::size_t>(lane)]; }

// Ignores case and surrounding white space but needs the full token: " fast " parses, "fast lane"
// gives nullopt.
std::optional<Lane> parse_lane(std::string_view text) {
  const std::string upper = ascii_upper(trim_white_space(text));
  for (std::size_t i = 0; i < kTokens.size(); ++i)
    if (upper == kTokens[i]) return static_cast<Lane>(i);
  return std::nullopt;
}

// Greenfield means an empty blob or a board made up solely of request phases; one other phase ends
// it. Text that does not parse, or is not an array, counts as not greenfield.
bool board_is_greenfield(std::string_view board_text) {
  if (course::course_blob_is_empty(board_text)) return true;
  auto parsed = json::parse(board_text);
  if (!parsed || !parsed->is_array()) return false;
  const auto& phases = parsed->as_array();
  return std::all_of(phases.begin(), phases.end(), request_phase);
}

bool is_plain_continuation(std::string_view message) {
  const std::string text = normalised(message);
  // An empty message counts as a continuation, which lets decide_lane settle it before the
  // large-ask signal, also true for empty text, is looked at.
  if (text.empty()) return true;
  if (utf8_length(text) > 32) return false;
  std::string_view stripped = text;
  // Drops closing ASCII punctuation, so "Continue!" becomes "continue". Bytes from 0x80 up stop
  // the loop, which keeps it from cutting a multi-byte character apart.
  while (!stripped.empty() && !is_ascii_alnum(static_cast<unsigned char>(stripped.back())) &&
         static_cast<unsigned char>(stripped.back()) < 0x80)
    stripped.remove_suffix(1);
  return std::find(std::begin(kContinuations), std::end(kContinuations), stripped) !=
         std::end(kContinuations);
}

// Big-work words veto small-change phrases: "update the footer" is small, "update the build
// script" is not. A "create a" message passes only when exempt, that is with a small qualifier or
// test data and no product noun: "create a simple note" passes, "create a simple dashboard" fails.
bool looks_like_small_edit(std::string_view message) {
  const std::string text = normalised(message);
  if (text.empty() || utf8_length(text) > 240) return false;
  bool exempt = false;
  if (contains_any(text, kSmallEditOpeners)) {
    if (contains_any(text, kProductNouns))
      exempt = false;
    else
      exempt = contains_any(text, kSmallQualifiers) || contains_any(text, kTestDataPhrases);
  }
  for (std::string_view word : kBigWorkWords) {
    if (exempt && (word == "create a " || word == "create an ")) continue;
    if (contains(text, word)) return false;
  }
  return exempt || contains_any(text, kSmallChangePhrases);
}

bool is_large_ask(std::string_view message) {
  const std::string text = normalised(message);
  // The "[small]" tag is tested first, so it wins when both tags are present, and either tag
  // overrides the length.
  if (contains(text, "[small]")) return false;
  if (contains(text, "[large]")) return true;
  return text.empty() || utf8_length(text) >= 200;
}

bool reads_build_like(std::string_view message) {
  const std::string text = normalised(message);
  if (contains_any(text, kBuildPhrases)) return true;
  // Comparing the earliest verb with the latest noun asks whether some verb starts before some
  // noun. "add a login" has the verb at 0 and the noun at 6, so it is build-like; "the login page,
  // add" has them at 16 and 4, so it is not.
  std::optional<std::size_t> earliest_verb;
  std::optional<std::size_t> latest_noun;
  for (std::string_view verb : kBuildVerbs)
    if (auto at = text.find(verb); at != std::string::npos)
      earliest_verb = std::min(earliest_verb.value_or(at), at);
  for (std::string_view noun : kProductNouns)
    if (auto at = text.find(noun); at != std::string::npos)
      latest_noun = std::max(latest_noun.value_or(at), at);
  return earliest_verb && latest_noun && *earliest_verb < *latest_noun;
}

LaneSignals lane_signals(std::string_view message, std::string_view board_text,
                         bool suppress_continuation, bool brief_confirmed) {
  const std::string text = normalised(message);
  LaneSignals s;
  s.greenfield = board_is_greenfield(board_text);
  s.capture_phrase = contains_any(text, kCapturePhrases);
  s.status_phrase = contains_any(text, kStatusPhrases);
  s.ends_with_question = !text.empty() && text.back() == '?';
  s.build_like = reads_build_like(message);
  s.plain_continuation = is_plain_continuation(message);
  s.small_edit = looks_like_small_edit(message);
  s.large_ask = is_large_ask(message);
  // Narrower than the greenfield signal: it uses only the empty-blob check, so request phases that
  // make a board greenfield do not count here. decide_lane does not read it.
  s.greenfield_kickoff = course::course_blob_is_empty(board_text) && !s.plain_continuation &&
                         !s.large_ask && !brief_confirmed;
  s.suppress_continuation = suppress_continuation;
  return s;
}

// The first match wins, so the order is the policy. On a greenfield board the question, small-edit
// and suppress tests are never reached.
LaneDecision decide_lane(const LaneSignals& s) {
  if (s.plain_continuation) return AskClassifier{};
  if (s.capture_phrase) return Lane::Capture;
  if (s.status_phrase) return Lane::Status;
  if (s.greenfield) return s.build_like ? LaneDecision{Lane::Pipeline} : AskClassifier{};
  if (s.suppress_continuation) return Lane::Fast;
  if (s.ends_with_question && !s.small_edit) return SafeFirstPark{};
  // Both signals can hold at once, because a small edit may have up to 240 characters while a
  // large ask starts at 200, or carries "[large]"; that overlap goes to the classifier.
  if (s.small_edit) return s.large_ask ? LaneDecision{AskClassifier{}} : Lane::Fast;
  return s.large_ask ? LaneDecision{Lane::Pipeline} : AskClassifier{};
}

// Off greenfield, a result without a lane falls back to Pipeline. On greenfield, an incapable seat
// or a Fast verdict parks, and every other result, including other lanes, becomes Pipeline.
std::variant<Lane, OneTapPark> normalise_classified(const ClassifierResult& result,
                                                    bool greenfield) {
  const Lane* lane = std::get_if<Lane>(&result);
  if (!greenfield) return lane ? *lane : Lane::Pipeline;
  if (std::holds_alternative<ClassifierNotCapable>(result))
    return OneTapPark{"classifier unavailable (seat not classifier-capable)"};
  if (lane && *lane == Lane::Fast)
    return OneTapPark{"confident fast-lane verdict on a never-planned project"};
  return Lane::Pipeline;
}

// Lifts only Answer and Fast to Quick; the remaining lanes pass through unchanged.
Lane apply_lane_floor(Lane lane, bool above_fast) {
  if (above_fast && (lane == Lane::Answer || lane == Lane::Fast)) return Lane::Quick;
  return lane;
}

// True when a no-plan phrase occurs that is neither directly after a quote mark nor negated by one
// of the two words before it. "just create the file" binds; "do not stop after step 1" does not,
// since "not" precedes the phrase. A question mark anywhere rules it out.
bool is_prompt_bound(std::string_view message) {
  const std::string lowered = plan_text::unicode_lower(message);
  const std::string_view text = trim_white_space(lowered);
  if (contains(text, "?")) return false;
  for (std::string_view phrase : kNoPlanPhrases) {
    // Tries each occurrence, so a quoted or negated one does not hide a plain one later in the
    // text.
    for (std::size_t at = text.find(phrase); at != std::string_view::npos;
         at = text.find(phrase, at + phrase.size())) {
      if (at > 0 && (text[at - 1] == '"' || text[at - 1] == '\'')) continue;
      // The last two words before the phrase.
      std::string_view before = trim_white_space(text.substr(0, at));
      std::vector<std::string_view> words;
      std::size_t end = before.size();
      while (words.size() < 2 && end > 0) {
        std::size_t start = end;
        while (start > 0 && word_byte(static_cast<unsigned char>(before[start - 1]))) --start;
        if (start < end) words.push_back(before.substr(start, end - start));
        // With no word ending here, steps back one byte over the space or punctuation; otherwise
        // goes on from the word's start. Either way end shrinks, so the loop finishes.
        end = start == end ? end - 1 : start;
      }
      const bool negated = std::any_of(words.begin(), words.end(), [](std::string_view w) {
        return std::find(std::begin(kNegations), std::end(kNegations), w) != std::end(kNegations);
      });
      if (!negated) return true;
    }
  }
  return false;
}

// A prompt-bound message gets tier 0 whatever the lane's ceiling in the catalog.
unsigned size_tier(Lane lane, bool prompt_bound) {
  const unsigned ceiling = lane_catalog_row(lane).size_ceiling;
  return prompt_bound ? 0u : ceiling;
}

}  // namespace qb::pipeline
