#pragma once
// A value set at most once: the first value set stays, and reads after that
// take no lock.
//
//   SetOnce<std::filesystem::path> data_dir;
//   data_dir.set(path);                          // false, value dropped, when already set
//   if (const auto* dir = data_dir.get()) ...    // nullptr until set

#include <atomic>
#include <optional>
#include <utility>

namespace qb::rt {

template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  bool set(T value) {
    State expected = State::Empty;
    if (!state_.compare_exchange_strong(expected, State::Writing, std::memory_order_acq_rel))
      return false;
    value_.emplace(std::move(value));
    state_.store(State::Set, std::memory_order_release);
    return true;
  }

  // Null until set (and while the first set is still storing its value).
  const T* get() const noexcept {
    return state_.load(std::memory_order_acquire) == State::Set ? &*value_ : nullptr;
  }
  bool is_set() const noexcept { return get() != nullptr; }

 private:
  enum class State : unsigned char { Empty, Writing, Set };
  std::atomic<State> state_{State::Empty};
  std::optional<T> value_;
};

}  // namespace qb::rt
