#pragma once
// The process environment, read once at start-up.
//
// Each program's main calls env::init() before it starts any thread; from then
// on the program reads its variables here and never from the live environment,
// so nothing it does races a setenv (glibc's getenv is not safe against one).
// Children start from entries() plus their own changes.
//
//   if (auto home = env::get("HOME")) ...

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::env {

// Takes the snapshot. Later calls change nothing. A program that reads a
// variable without having called it takes the snapshot at that first read.
void init();

// The variable's value, set or not; an empty value is a value.
std::optional<std::string> get(std::string_view name);

// Every variable as "NAME=value", in the order the process had them, with the
// overrides applied (a changed one keeps its place, a new one comes last).
std::vector<std::string> entries();

// For tests: sets (or, with nullopt, removes) one variable in what get() and
// entries() return, until destroyed, when the earlier state comes back. Safe
// while other threads read; overrides of one name nest.
class ScopedOverride {
 public:
  ScopedOverride(std::string name, std::optional<std::string> value);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::string name_;
  // What the override table held for the name before: nothing (not
  // overridden), or an override (a value, or removed).
  std::optional<std::optional<std::string>> previous_;
};

}  // namespace qb::env
