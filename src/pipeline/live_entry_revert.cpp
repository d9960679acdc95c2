#include "pipeline/live_entry_revert.h"

#include <boost/pfr/core.hpp>

#include <map>
#include <set>
#include <utility>

namespace qb::pipeline {

namespace {

template <class T>
void revert_field(T& current, const T& before, const T& after) {
  if (current == after) current = before;
}

template <class K, class C, class A>
void revert_field(std::set<K, C, A>& current, const std::set<K, C, A>& before,
                  const std::set<K, C, A>& after) {
  for (const auto& key : after)
    if (!before.contains(key)) current.erase(key);
  for (const auto& key : before)
    if (!after.contains(key)) current.insert(key);
}

template <class K, class V, class C, class A>
void revert_field(std::map<K, V, C, A>& current, const std::map<K, V, C, A>& before,
                  const std::map<K, V, C, A>& after) {
  for (const auto& [key, value] : after) {
    if (before.contains(key)) continue;
    auto it = current.find(key);
    if (it != current.end() && it->second == value) current.erase(it);
  }
  for (const auto& [key, value] : before) {
    auto was = after.find(key);
    if (was != after.end() && was->second == value) continue;
    auto it = current.find(key);
    // Reverted only where the map still shows the transition's own value.
    if (was == after.end() ? it == current.end()
                           : (it != current.end() && it->second == was->second))
      current.insert_or_assign(key, value);
  }
}

template <std::size_t... I>
void revert_fields(agents::ActivePipeline& current, const agents::ActivePipeline& before,
                   const agents::ActivePipeline& after, std::index_sequence<I...>) {
  (revert_field(boost::pfr::get<I>(current), boost::pfr::get<I>(before), boost::pfr::get<I>(after)),
   ...);
}

}  // namespace

void revert_transition(std::optional<agents::ActivePipeline>& current,
                       const std::optional<agents::ActivePipeline>& before,
                       const agents::ActivePipeline& after) {
  if (!current) return;
  if (*current == after) {
    current = before;
    return;
  }
  const agents::ActivePipeline base = before.value_or(agents::ActivePipeline{});
  revert_fields(*current, base, after,
                std::make_index_sequence<boost::pfr::tuple_size_v<agents::ActivePipeline>>{});
}

}  // namespace qb::pipeline
