#pragma once
// The processes a child started, wherever they went: a process that calls
// setsid leaves the child's group, so a group kill misses it. Each run marks
// its child's environment with a value of its own, which everything the child
// starts inherits, and finds them again by it in /proc.
//
//   std::string marker = new_run_marker();
//   command.env.emplace_back(std::string(kRunMarkerVariable), marker);
//   ...
//   co_await end_marked_processes(marker, std::chrono::seconds(2));
//
// A process that clears or replaces its environment is not found this way.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qb::process {

inline constexpr std::string_view kRunMarkerVariable = "QUILLBARK_CHILD_RUN";

// A marker no other run of any process gets.
std::string new_run_marker();

// Live processes (zombies excluded) whose environment holds
// QUILLBARK_CHILD_RUN=<marker>; processes whose environment cannot be read
// (another user's) are not among them.
std::vector<pid_t> marked_processes(std::string_view marker);

// Kills every marked process and waits until each has ended, at most `limit`
// in all. True when none is left. Identifies each process through a pidfd
// before it is signalled, so that a reused number is never hit.
boost::asio::awaitable<bool> end_marked_processes(std::string marker,
                                                  std::chrono::milliseconds limit);

}  // namespace qb::process
