/*
 * Builds the router's three front-end messages as JSON objects and sends each under its event
 * name. Every emit function passes the text of its matching builder straight to events::emit and
 * returns that result, so the payloads can be checked without sending anything. Lanes are written
 * as their catalog tokens.
 */
#include "pipeline/router/route_events.h"

#include "core/events/emit.h"
#include "util/json/write.h"

namespace qb::pipeline {

std::string route_announcement_json(const RouteAnnouncement& a) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("projectId");
  w.string(a.project_id);
  w.key("lane");
  w.string(lane_token(a.lane));
  w.key("originalMessage");
  w.string(a.original_message);
  // A reroute is a nested object with both of its texts, so a reader tests for the key itself
  // rather than for empty strings.
  if (a.reroute) {
    w.key("reroute");
    w.begin_object();
    w.key("reason");
    w.string(a.reroute->reason);
    w.key("from");
    w.string(a.reroute->from);
    w.end_object();
  }
  // Written only when true; a reader must treat a missing key as false.
  if (a.greenfield) {
    w.key("greenfield");
    w.boolean(true);
  }
  w.end_object();
  return out;
}

std::string route_ambiguity_json(std::string_view project_id, std::string_view message,
                                 const std::vector<Lane>& candidates) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("projectId");
  w.string(project_id);
  w.key("originalMessage");
  w.string(message);
  w.key("candidateLanes");
  w.begin_array();
  // Array order is the caller's order of preference, and an empty list still yields an empty
  // array.
  for (Lane lane : candidates) w.string(lane_token(lane));
  w.end_array();
  w.end_object();
  return out;
}

std::string route_answer_json(std::string_view project_id, Lane lane, std::string_view answer) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("projectId");
  w.string(project_id);
  w.key("lane");
  w.string(lane_token(lane));
  w.key("answer");
  w.string(answer);
  w.end_object();
  return out;
}

Result<void> emit_route_announcement(const RouteAnnouncement& a) {
  return events::emit("route-announcement", route_announcement_json(a));
}

Result<void> emit_route_ambiguity(std::string_view project_id, std::string_view message,
                                  const std::vector<Lane>& candidates) {
  return events::emit("route-ambiguity", route_ambiguity_json(project_id, message, candidates));
}

Result<void> emit_route_answer(std::string_view project_id, Lane lane, std::string_view answer) {
  return events::emit("route-answer", route_answer_json(project_id, lane, answer));
}

}  // namespace qb::pipeline
