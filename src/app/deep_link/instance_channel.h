#pragma once
// The single-instance hand-over on Linux: the running instance listens on a
// Unix socket in the private run folder (the folder of the instance lock);
// a second start connects, sends its arguments and working folder, and ends.
// Both sides check that the peer runs as the same user (SO_PEERCRED), and the
// listener refuses a run folder that is not private to this user.
//
//   auto channel = InstanceChannel::listen(run_dir, on_hand_over);    // the instance
//   hand_over_to_running_instance(run_dir, args, cwd);              // a second start

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qb::deep_link {

inline constexpr std::string_view kSocketFileName = "quillbark.sock";
// Longer messages are not a hand-over and are dropped.
inline constexpr std::size_t kMaxHandOverBytes = 256 * 1024;

struct HandOver {
  std::vector<std::string> args;
  std::string working_folder;
};

// The wire form: one JSON object {"args":[...],"cwd":"..."} and a line feed.
std::string encode_hand_over(const HandOver& hand_over);
Result<HandOver> decode_hand_over(std::string_view line);

class InstanceChannel {
 public:
  using OnHandOver = std::function<void(HandOver)>;

  // Binds <run_dir>/quillbark.sock on the current runtime (a stale socket
  // left by an earlier run is replaced: only the lock holder listens) and
  // serves until close() or the end of the runtime. Each hand-over is
  // acknowledged, then passed to `on` on a runtime thread, one at a time in
  // the order they were taken. Bad connections are logged a few a minute.
  static Result<std::shared_ptr<InstanceChannel>> listen(const std::filesystem::path& run_dir,
                                                         OnHandOver on);
  ~InstanceChannel();
  void close();

  struct State;

 private:
  explicit InstanceChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A second start's side: connects (retrying while the instance is still
// starting), sends the hand-over and waits for the acknowledgement, all within
// `limit`. Blocking; needs no runtime. An error says why nothing was handed over.
// How long a second start waits for the running instance to take its links.
inline constexpr std::chrono::milliseconds kSecondStartWait{30'000};

Result<void> hand_over_to_running_instance(
    const std::filesystem::path& run_dir, const HandOver& hand_over,
    std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// What a second start does before it ends: hands its arguments and working
// folder to the running instance, logging the outcome. Never fails.
void hand_over_from_second_start(std::span<const std::string> args);

}  // namespace qb::deep_link
