#pragma once
// What the router tells the front end about a message: the lane it is about
// to run ("quillbark://route-announcement"), a choice of lanes it parked the
// send on ("quillbark://route-ambiguity"), and an answer given without any
// agent turn ("quillbark://route-answer"). Optional keys without a value are
// left out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/router/lanes.h"
#include "util/error.h"

namespace qb::pipeline {

struct RerouteInfo {
  std::string reason;
  std::string from;
};

struct RouteAnnouncement {
  std::string project_id;
  Lane lane = Lane::Pipeline;
  std::string original_message;
  std::optional<RerouteInfo> reroute;
  bool greenfield = false;
};

std::string route_announcement_json(const RouteAnnouncement& a);
std::string route_ambiguity_json(std::string_view project_id, std::string_view message,
                                 const std::vector<Lane>& candidates);
std::string route_answer_json(std::string_view project_id, Lane lane, std::string_view answer);

Result<void> emit_route_announcement(const RouteAnnouncement& a);
Result<void> emit_route_ambiguity(std::string_view project_id, std::string_view message,
                                  const std::vector<Lane>& candidates);
Result<void> emit_route_answer(std::string_view project_id, Lane lane, std::string_view answer);

inline constexpr std::string_view kCaptureAnswer =
    "Noted. I saved that to the project's open questions.";

}  // namespace qb::pipeline
