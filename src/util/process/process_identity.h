#pragma once
// Who a process is, beyond its id: the program it runs and when it started.
// A process id is reused once its process ends; together with the start time
// it names one process for the life of the machine, and the program tells a
// process of ours from any other that now holds the id.
//
//   auto me = process::own_identity();
//   if (process::identity_of(pid) == me) ...   // the very same process

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qb::process {

struct ProcessIdentity {
  // The executable's path, without the " (deleted)" the kernel adds once the
  // file was replaced (an update while the program runs).
  std::string exe;
  // Clock ticks since boot, as the kernel counts them.
  std::uint64_t start_time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of `pid` when it is a live process of this user (the effective
// user id owns it); none when it is gone, a zombie, another user's, or its
// files cannot be read.
std::optional<ProcessIdentity> identity_of(pid_t pid);

// This process's identity.
std::optional<ProcessIdentity> own_identity();

}  // namespace qb::process
