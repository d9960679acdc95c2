#pragma once
// The fixed texts a role's system prompt is made of: the built-in charter of
// each role, the Gemini preamble and warnings, and the blocks appended by the
// composition (role_prompt.h). The agents act on them and the role-turn task
// parses the marker and verdict lines they ask for, so a token changed here
// must change in that parser too. UTF-8, line feeds only.

#include <map>
#include <string>
#include <string_view>

#include "core/role_id/role_id.h"
#include "util/error.h"

namespace qb::agents::prompts {

extern const std::string_view kLeadCharter;
extern const std::string_view kCoderCharter;
extern const std::string_view kReviewerCharter;
extern const std::string_view kResearcherCharter;
extern const std::string_view kTesterCharter;
extern const std::string_view kGeminiPreamble;
extern const std::string_view kGeminiLeadWarning;
extern const std::string_view kGeminiWriterWarning;
extern const std::string_view kPlanFormatBlock;
extern const std::string_view kCapabilitiesText;
extern const std::string_view kVercelLine;
extern const std::string_view kSupabaseLine;
extern const std::string_view kMemoryBlock;
extern const std::string_view kOwnOutputBlock;
extern const std::string_view kPlanSelfEvaluationBlock;
extern const std::string_view kQualityEscalationBlock;
extern const std::string_view kGoalSelfEvaluationBlock;
extern const std::string_view kPhaseVerificationBlock;
extern const std::string_view kPresentationalScopeBlock;
extern const std::string_view kLocalDeployText;
extern const std::string_view kLocalSingleUserDeployText;
extern const std::string_view kUnrealProjectBlock;
extern const std::string_view kSoundCraftBrief;
extern const std::string_view kClarifyBeforePlanningBlock;
extern const std::string_view kMilestoneTableHeading;
extern const std::string_view kMilestoneArchitectBlock;
extern const std::string_view kDecisionRecordBlock;
extern const std::string_view kDecisionRecordByReferenceBlock;
extern const std::string_view kStackRecordBlock;
extern const std::string_view kRecommendedOptionBlock;
extern const std::string_view kWorktreeDisciplineBlock;
extern const std::string_view kWhoDecidedBlock;
extern const std::string_view kRequestFollowUpBlock;
extern const std::string_view kConsultingBlock;
extern const std::string_view kVerdictLineBlock;
extern const std::string_view kTestVerdictLineBlock;
extern const std::string_view kUiVerdictLineBlock;

// Lead, Coder, Reviewer, Researcher or Tester; every custom role gets the Coder's.
std::string_view builtin_role_charter(const RoleId& role);

// The command (synchronous): each built-in role's id to its built-in
// charter; custom roles never appear.
Result<std::map<std::string, std::string>> role_charter_defaults();

}  // namespace qb::agents::prompts
