/*
 * Turns a decision marker into a short text key, so that two decisions can be compared as strings.
 * decision_key picks the fields that identify the decision, runs each through collapse_white_space
 * and joins them with a separator; siphash then mixes the bytes through a SipState and folds its
 * four words into 64 bits. No state outlives a call, so the key depends on the marker alone.
 */
#include "agents/turn/decision_key.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace qb::agents::turn {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m, int c) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
};

// Assembles byte by byte, so the result is the same on any byte order and needs no alignment. n
// may be at most 8; zero bytes give 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le(p + i, 8), c);
  // At most 7 bytes remain, which leaves the top byte free for the length modulo 256. For 10
  // bytes, that is bytes 8 and 9 with 0x0A on top.
  std::uint64_t last = load_le(p + i, n - i) | (static_cast<std::uint64_t>(n & 0xFF) << 56);
  s.compress(last, c);
  s.v2 ^= 0xFF;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Only trailing white space leads here, so no space is appended for it.
    if (i == start) break;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string decision_key(const markers::DecisionMarker& decision) {
  constexpr std::string_view kUnitSeparator = "\x1F";
  std::string input;
  if (decision.detail_ref) {
    input = "ref";
    input += kUnitSeparator;
    input += collapse_white_space(*decision.detail_ref);
  } else {
    input = collapse_white_space(decision.summary);
    // Marks where the summary ends: "a b" with "c" hashes differently from "a" with "b c".
    input += kUnitSeparator;
    input += collapse_white_space(decision.detail);
  }
  // A text hashes as its bytes and then one 0xFF byte.
  input.push_back(static_cast<char>(0xFF));
  return fmt::format("{:016x}", siphash(input, 0, 0, 1, 3));
}

}  // namespace qb::agents::turn
