#pragma once
// The app-wide renderer incident (raised while the window's renderer is
// unreachable) and, per project, the sequence number of the last incident the
// operator dealt with. A project with no acknowledged number, or a lower one,
// reads as paused for the current incident.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qb::agents {

struct RendererIncident {
  std::string tier;
  std::string paused_at;
  std::uint64_t sequence = 0;
};

class RendererIncidents {
 public:
  // A new incident, numbered one above the last; its sequence number.
  std::uint64_t raise(std::string tier, std::string paused_at) {
    std::lock_guard lock(incident_mutex_);
    incident_ = RendererIncident{std::move(tier), std::move(paused_at), ++last_sequence_};
    return incident_->sequence;
  }
  void end() {
    std::lock_guard lock(incident_mutex_);
    incident_.reset();
  }
  std::optional<RendererIncident> current() {
    std::lock_guard lock(incident_mutex_);
    return incident_;
  }
  // The current incident's number, 0 without one.
  std::uint64_t current_sequence() {
    std::lock_guard lock(incident_mutex_);
    return incident_ ? incident_->sequence : 0;
  }

  void acknowledge(const std::string& project_id, std::uint64_t sequence) {
    std::lock_guard lock(ack_mutex_);
    acknowledged_.insert_or_assign(project_id, sequence);
  }
  std::optional<std::uint64_t> acknowledged(const std::string& project_id) {
    std::lock_guard lock(ack_mutex_);
    auto it = acknowledged_.find(project_id);
    if (it == acknowledged_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex incident_mutex_;
  std::optional<RendererIncident> incident_;
  std::uint64_t last_sequence_ = 0;
  std::mutex ack_mutex_;
  std::map<std::string, std::uint64_t> acknowledged_;
};

}  // namespace qb::agents
