/*
 * Builds a lane's branch name by cutting the seat and the card down to slugs and adding a hash of
 * the two raw names, so that what the slugs drop still tells branches apart.
 */
#include "history/worktree/lane_names.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace qb::worktree {

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string lane_slug(std::string_view text) {
  constexpr std::size_t kMax = 24;
  std::array<char, kMax> kept{};
  std::size_t n = 0;
  bool pending_dash = false;
  for (const char c : text) {
    if (n == kMax) break;
    if (!ascii_alnum(c)) {
      pending_dash = true;
      continue;
    }
    // The dash is written only ahead of a kept character, so leading separators vanish. After 23
    // characters it fills slot 24, the next check ends the loop and the trim below takes it off
    // again, leaving 23.
    if (pending_dash && n > 0) kept[n++] = '-';
    pending_dash = false;
    if (n == kMax) break;
    kept[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  while (n > 0 && kept[n - 1] == '-') --n;
  if (n == 0) return "x";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kept[i]);
  return out;
}

std::string lane_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // Without the cast a byte above 127 could sign-extend and flip the upper bits of h.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:08x}", static_cast<std::uint32_t>(h & 0xffffffffULL));
}

std::string lane_key(std::string_view project_id, std::string_view card_id) {
  return fmt::format("{}::{}", project_id, card_id);
}

std::string lane_branch_name(std::string_view seat_key, std::string_view card_id) {
  return fmt::format("{}{}-{}-{}", kLaneBranchPrefix, lane_slug(seat_key), lane_slug(card_id),
                     lane_hash(fmt::format("{}::{}", seat_key, card_id)));
}

}  // namespace qb::worktree
