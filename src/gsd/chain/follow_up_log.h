#pragma once
// Until the chain check runs, the chain's follow-ups after a stage turn are
// kept here (and logged) for whoever asks.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gsd/chain/admission_waits.h"
#include "gsd/chain/chain_services.h"

namespace qb::gsd {

struct FollowUpLog {
  enum class Kind : std::uint8_t { Check, Handoff, StopCancel };
  struct Entry {
    Kind kind = Kind::Check;
    std::optional<CheckRequest> request;
    std::string project_id, stage_id, session_id;
  };
  std::vector<Entry> taken() {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::mutex mutex;
  std::vector<Entry> entries;
};

FollowUps recording_follow_ups(std::shared_ptr<FollowUpLog> log);

}  // namespace qb::gsd
