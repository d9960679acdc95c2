#pragma once
// What agents leave the user to do in the studio at the end of a turn ("asks":
// open the playable build, open a screen, test something by eye), one set per
// project and session, in memory only: the studio starts with none. The
// bridge's asks tool records sets; the front end reads and clears them and
// compares the store's revision to tell whether what it shows is current.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json/record.h"

namespace qb::capability {

inline constexpr std::string_view kAgentAsksChangedEvent = "agent-asks-changed";

struct StoredAsk {
  std::string id;
  std::string label;
  std::string kind;  // "open_play", "restart_play", "open_screen", "answer_in_chat", "test_by_eye"
  std::optional<std::string> target;
  std::optional<std::string> detail;
  friend bool operator==(const StoredAsk&, const StoredAsk&) = default;
};
QB_JSON_RECORD(StoredAsk, field("id", &StoredAsk::id), field("label", &StoredAsk::label),
               field("kind", &StoredAsk::kind), field("target", &StoredAsk::target),
               field("detail", &StoredAsk::detail))

struct AskSet {
  std::string project_id;
  std::optional<std::string> session_id;
  std::string scope;  // "project" or "session"
  std::uint64_t seq = 0;
  std::vector<StoredAsk> asks;
};
QB_JSON_RECORD(AskSet, field("projectId", &AskSet::project_id),
               field("sessionId", &AskSet::session_id), field("scope", &AskSet::scope),
               field("seq", &AskSet::seq), field("asks", &AskSet::asks))

struct AsksRead {
  std::uint64_t revision = 0;
  std::vector<AskSet> sets;
};
QB_JSON_RECORD(AsksRead, field("revision", &AsksRead::revision), field("sets", &AsksRead::sets))

// Records (or replaces) the set of the project and session, with the next
// sequence number; the revision rises by one. Answers the set's number.
std::uint64_t record_ask_set(std::string project_id, std::optional<std::string> session_id,
                             std::string scope, std::vector<StoredAsk> asks);

// The commands (synchronous). Clearing answers the revision after it and
// announces the change whether or not anything changed.
Result<AsksRead> agent_asks_read(std::string project_id);
Result<std::uint64_t> agent_asks_clear(std::string project_id,
                                       std::optional<std::string> session_id,
                                       std::optional<std::string> ask_id);

}  // namespace qb::capability
