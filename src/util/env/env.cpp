/*
 * Copies the process environment once into a list that does not change afterwards, and keeps
 * overrides in a separate table behind a reader-writer lock. A lookup asks the table first and
 * then the list, so the list needs no lock once it is built. An override object writes its entry
 * when constructed and puts the former entry back when destroyed, so overrides of one name must
 * end in the reverse order of their creation.
 */
#include "util/env/env.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

extern char** environ;

namespace qb::env {
namespace {

struct Snapshot {
  std::vector<std::pair<std::string, std::string>> variables;
};

// Never destroyed, like the overrides: a static's destructor may still read
// or restore at exit.
const Snapshot& snapshot() {
  // Initialisation of a function-local static runs once, and threads that arrive meanwhile wait
  // for it, so no reader sees a half-filled list.
  static const Snapshot& taken = *new Snapshot([] {
    Snapshot s;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      // The first '=' splits the entry: "A=b=c" is the name "A" with the value "b=c".
      const auto equals = text.find('=');
      // An entry without '=' names nothing a child could be given back.
      if (equals == std::string_view::npos || equals == 0) continue;
      std::string name(text.substr(0, equals));
      // The first of duplicate names is the one getenv returned.
      if (std::ranges::any_of(s.variables, [&](const auto& v) { return v.first == name; }))
        continue;
      s.variables.emplace_back(std::move(name), std::string(text.substr(equals + 1)));
    }
    return s;
  }());
  return taken;
}

// A name has three states here: no entry (the snapshot counts), nullopt (removed) or a string
// (replaced).
struct Overrides {
  std::shared_mutex mutex;
  std::map<std::string, std::optional<std::string>, std::less<>> table;
};

Overrides& overrides() {
  static Overrides& instance = *new Overrides;
  return instance;
}

}  // namespace

void init() {
  (void)snapshot();
}

std::optional<std::string> get(std::string_view name) {
  const Snapshot& taken = snapshot();
  {
    auto& o = overrides();
    std::shared_lock lock(o.mutex);
    // A nullopt entry ends the lookup too; falling through would bring a removed variable back
    // with its snapshot value.
    if (auto it = o.table.find(name); it != o.table.end()) return it->second;
  }
  for (const auto& [key, value] : taken.variables)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::string> entries() {
  const Snapshot& taken = snapshot();
  auto& o = overrides();
  std::shared_lock lock(o.mutex);
  std::vector<std::string> out;
  out.reserve(taken.variables.size() + o.table.size());
  for (const auto& [key, value] : taken.variables) {
    auto it = o.table.find(key);
    if (it == o.table.end())
      out.push_back(key + "=" + value);
    else if (it->second)
      out.push_back(key + "=" + *it->second);
  }
  // The map is sorted, so added names come out in name order, not in the order they were set.
  for (const auto& [key, value] : o.table) {
    const bool known =
        std::ranges::any_of(taken.variables, [&](const auto& v) { return v.first == key; });
    if (!known && value) out.push_back(key + "=" + *value);
  }
  return out;
}

ScopedOverride::ScopedOverride(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  init();
  auto& o = overrides();
  std::unique_lock lock(o.mutex);
  auto it = o.table.find(name_);
  if (it != o.table.end()) {
    // This engages previous_ even when the old entry is nullopt, so the destructor can tell "was
    // removed" from "had no entry".
    previous_ = std::move(it->second);
    it->second = std::move(value);
  } else {
    o.table.emplace(name_, std::move(value));
  }
}

ScopedOverride::~ScopedOverride() {
  auto& o = overrides();
  std::unique_lock lock(o.mutex);
  if (previous_)
    o.table.insert_or_assign(name_, std::move(*previous_));
  else
    o.table.erase(name_);
}

}  // namespace qb::env
