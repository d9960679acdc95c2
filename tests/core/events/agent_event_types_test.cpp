/*
 * Checks the TypeScript text that agent_events_typescript() returns, in two ways. The first test
 * looks for chosen declarations inside the text and so pins how members and unions are written;
 * the second compares the whole text with the front end's file on disk. With its environment
 * variable set to 1, the second test rewrites that file before reading it.
 */
#include "core/events/agent_event_ts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qb::events {
namespace {

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The rows' rules as the front end reads them: left-out optionals may be
// absent, an always-written optional is null, a flag written only when set
// may be absent, and closed sets are unions of their names.
TEST(AgentEventTypes, FollowWhenEachMemberIsWritten) {
  const std::string ts = agent_events_typescript();
  // Each part is matched with its indentation and line breaks, so a change of layout alone also
  // fails.
  for (std::string_view part : {
           "  assistantDelta: {\n    text: string;\n    agentId?: AgentId;\n  };\n",
           "    exitCode: number | null;\n",
           "    returned?: boolean;\n",
           "    hunks: DiffHunk[];\n",
           "    input: unknown;\n",
           "    permissionSuggestions?: PermissionSuggestion[];\n",
           "export interface PlanItem {\n  text: string;\n  status: PlanItemStatus;\n  phase?: "
           "string;\n",
           "export type PermissionKind = \"edit\" | \"bash\" | \"ask-user\";\n",
           "export type ResultSubtype = \"success\" | { completedWithNoWork: VendorOutcome } |",
           "{ requiresAction: RequiredAction }",
           "export type StopReason = \"providerErrorBelt\" |",
           "{ evidenceUnchecked: { field: EvidenceField } }",
           "{ dispositionRefusedDispatch: { holdToken: HoldToken | null } }",
           "export type VendorText = { verbatim: string } | { unavailable: string };\n",
           "  toolProgress: {\n",
       })
    EXPECT_TRUE(contains(ts, part)) << part;
}

TEST(AgentEventTypes, MatchTheFrontEndsFile) {
  const std::string expected = agent_events_typescript();
  const std::filesystem::path path =
      std::filesystem::path(QB_SOURCE_DIR) / "frontend" / "src" / "events.gen.ts";
  // Only the exact value 1 rewrites the file; unset, empty or 0 just compares.
  if (const char* write = std::getenv("QUILLBARK_TEST_WRITE_EVENT_TYPES");
      write && std::string_view(write) == "1") {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the file is opened for reading.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << expected;
  }
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty text, so the comparison below fails.
  const std::string actual{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(actual, expected) << path << " is out of date: run this test with "
                              << "QUILLBARK_TEST_WRITE_EVENT_TYPES=1 to rewrite it";
}

}  // namespace
}  // namespace qb::events
