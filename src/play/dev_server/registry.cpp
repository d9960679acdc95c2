/*
 * Keeps the running dev servers in one map guarded by a mutex. Entries go in through insert and
 * come out by move through the take functions, so the work of ending a server, done when an entry
 * is destroyed, falls outside the lock. Status readers get copied facts instead, since an entry
 * owns its server and cannot be copied. The free functions at the end build the JSON for events
 * and traces.
 */
#include "play/dev_server/registry.h"

#include <boost/json/serialize.hpp>

#include "play/dev_server/launch_plan.h"
#include "util/hashed_copy.h"

namespace qb::play {

namespace fs = std::filesystem;

ServerJob& ServerJob::operator=(ServerJob&& other) noexcept {
  if (this != &other) {
    // The group held so far is ended before its handle is overwritten. Without the self check
    // above, a self-move would end the very group it should keep.
    if (job_) job_.kill();
    job_ = std::move(other.job_);
  }
  return *this;
}

ServerJob::~ServerJob() {
  if (job_) job_.kill();
}

void DevServerState::insert(DevServerEntry entry) {
  std::optional<DevServerEntry> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = entries_.try_emplace(entry.server_id);
    // The old entry is moved out first: assigning over it in place would end its server while the
    // mutex is held.
    if (!fresh) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  // `replaced` ends its server here, outside the lock.
}

std::optional<DevServerEntry> DevServerState::take(const std::string& server_id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(server_id);
  if (found == entries_.end()) return std::nullopt;
  DevServerEntry entry = std::move(found->second);
  entries_.erase(found);
  return entry;
}

std::vector<DevServerEntry> DevServerState::take_project(const fs::path& project) {
  std::vector<DevServerEntry> out;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (same_folder(it->second.project_path, project)) {
      out.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<DevServerEntry> DevServerState::take_all() {
  std::vector<DevServerEntry> out;
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) out.push_back(std::move(entry));
  entries_.clear();
  return out;
}

namespace {
// A reported port counts once it is non-zero: with 5173 picked and 5174 reported the result is
// 5174, with 0 reported it is 5173.
std::optional<std::uint16_t> port_of(const DevServerEntry& e) {
  if (e.reported_port)
    if (const std::uint16_t reported = e.reported_port->load(); reported != 0) return reported;
  return e.port;
}

DevServerFacts facts_of(const DevServerEntry& e) {
  // Filled by position, so the order must match DevServerFacts: the first two are both strings and
  // a swap would still compile.
  return {e.server_id, e.framework, e.project_path, e.workspace_root, port_of(e)};
}
}  // namespace

std::optional<DevServerFacts> DevServerState::first_with_port(const fs::path& project) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_)
    if (port_of(entry) && same_folder(entry.project_path, project)) return facts_of(entry);
  return std::nullopt;
}

std::vector<DevServerFacts> DevServerState::snapshot() const {
  std::vector<DevServerFacts> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) out.push_back(facts_of(entry));
  return out;
}

std::size_t DevServerState::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void send_dev_server_event(const cmd::Channel& events, std::string_view type,
                           const boost::json::object& data) {
  boost::json::object message;
  message["type"] = type;
  message["data"] = data;
  (void)events.try_send_json(boost::json::serialize(message));
}

boost::json::object dev_server_trace_payload(std::string_view project_path,
                                             std::string_view framework,
                                             std::string_view decision) {
  boost::json::object payload;
  payload["framework"] = framework;
  payload["project_hash"] = sha256_hex(project_path).substr(0, 12);
  payload["decision"] = decision;
  return payload;
}

}  // namespace qb::play
