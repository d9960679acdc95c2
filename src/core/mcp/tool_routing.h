#pragma once
// How each tool of the catalogue is gated and answered: its permission tier
// and the dispatcher's arm that serves it, as the build generates them from
// the tier and arm columns of tool_catalogue.txt. The capability dispatcher
// and the autonomy guards read these tables, so a tool is added with one
// catalogue row and never listed again in code.
//
//   for (const TierRow& row : tier_rows()) ...   // sorted by name

#include <cstdint>
#include <span>
#include <string_view>

namespace qb::mcp {

enum class CapabilityTier : std::uint8_t { Safe, Confirm, AlwaysConfirm };

// The arm that answers a tool.
enum class ToolArm : std::uint8_t {
  Publishing,
  Editor,
  DevServerStatus,
  DevServerControl,
  Milestones,
  PhaseMove,
  RecordDecision,
  ConsultRole,
  OwnArtifact,
  DesignSelfcheck,
  Bible,
  ProjectName,
  Asks,
  Rules,
  Art,
  Sound,
  McpLibrary,
  GitSync,
  LocalHosted,  // everything else
};

struct TierRow {
  std::string_view name;
  CapabilityTier tier;
};

struct RouteRow {
  std::string_view tool;
  ToolArm arm;
};

// Every tool, and the studio's own actions that are gated like tools but not
// offered to agents; sorted by name in byte order, each name once.
std::span<const TierRow> tier_rows();

// The tools served by an arm other than the local hosted runner.
std::span<const RouteRow> route_rows();

// The tools the local hosted runner answers, the simulated ones included.
std::span<const std::string_view> local_hosted_tools();

// The local hosted runner's stand-ins for hosted services this build does not
// reach: they answer that the tool is not available yet.
std::span<const std::string_view> simulated_tools();

}  // namespace qb::mcp
