/*
 * Takes one transition's change back out of a live entry by comparing three states: now, before
 * and after. If anything else changed meanwhile, Boost.PFR walks the fields by index and the
 * field's type picks the rule: by key for sets and maps, by element for vectors and deques, as a
 * whole for the rest. A new overload must stand above revert_fields, or the lookup there may miss
 * it and use the whole-value rule.
 */
#include "pipeline/live_entry_revert.h"

#include <boost/pfr/core.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace qb::pipeline {

namespace {

// With before 1 and after 2, a current 2 goes back to 1, while a current 3 came from outside and
// stays.
template <class T>
void revert_field(T& current, const T& before, const T& after) {
  if (current == after) current = before;
}

template <class K, class C, class A>
void revert_field(std::set<K, C, A>& current, const std::set<K, C, A>& before,
                  const std::set<K, C, A>& after) {
  // Before {a, b}, after {b, c} and current {b, c, d} give {a, b, d}: c goes, a returns, and d was
  // never the transition's.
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
    // An added key whose value was changed since then is kept, because that value is the later
    // one.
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

// A list loses the elements the transition added and regains, at their old
// places, those it removed; elements added or changed outside stay.
template <class Seq>
void revert_sequence(Seq& current, const Seq& before, const Seq& after) {
  if (current == after) {
    current = before;
    return;
  }
  // Pairs each element of after with at most one of before, so duplicates are counted: before [a,
  // a] and after [a] leave the second a as removed, at index 1.
  std::vector<bool> kept(after.size(), false);
  std::vector<std::size_t> removed;
  for (std::size_t i = 0; i < before.size(); ++i) {
    std::size_t j = 0;
    while (j < after.size() && (kept[j] || !(after[j] == before[i]))) ++j;
    if (j < after.size())
      kept[j] = true;
    else
      removed.push_back(i);
  }
  for (std::size_t j = 0; j < after.size(); ++j) {
    if (kept[j]) continue;
    auto it = std::find(current.begin(), current.end(), after[j]);
    if (it != current.end()) current.erase(it);
  }
  // Ascending order makes the old indexes fit as the list refills. Before [a, b, c], after [b] and
  // current [b, x] give [a, b, x], then [a, b, c, x]. The min keeps the position within a list
  // that has become shorter.
  for (std::size_t i : removed) {
    const auto at = static_cast<std::ptrdiff_t>(std::min(i, current.size()));
    current.insert(current.begin() + at, before[i]);
  }
}

template <class T, class A>
void revert_field(std::vector<T, A>& current, const std::vector<T, A>& before,
                  const std::vector<T, A>& after) {
  revert_sequence(current, before, after);
}

template <class T, class A>
void revert_field(std::deque<T, A>& current, const std::deque<T, A>& before,
                  const std::deque<T, A>& after) {
  revert_sequence(current, before, after);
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
  // Without a before, the transition's fields go back to their defaults, but the entry stays
  // because it now carries outside changes.
  const agents::ActivePipeline base = before.value_or(agents::ActivePipeline{});
  revert_fields(*current, base, after,
                std::make_index_sequence<boost::pfr::tuple_size_v<agents::ActivePipeline>>{});
}

}  // namespace qb::pipeline
