#pragma once
// Keyed proofs: a party shows it holds a secret by answering a fresh random
// challenge with HMAC-SHA-256 of it, without sending the secret itself.
//
//   const std::string nonce = random_hex(32);
//   if (hmac_equal(hmac_sha256_hex(secret, nonce), answer)) ...

#include <cstddef>
#include <string>
#include <string_view>

namespace qb {

// Lower-case hex of HMAC-SHA-256(key, message).
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// `bytes` bytes from the system's secure random source, as lower-case hex.
std::string random_hex(std::size_t bytes);

// Equal texts, compared in time that does not depend on where they differ.
bool hmac_equal(std::string_view a, std::string_view b);

}  // namespace qb
