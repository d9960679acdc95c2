#pragma once
// Keyed proofs: a party shows it holds a secret by answering a fresh random
// challenge with HMAC-SHA-256 of it, without sending the secret itself.
//
//   const std::string nonce = random_hex(32);
//   auto expected = hmac_sha256_hex(secret, nonce);
//   if (expected && hmac_equal(*expected, answer)) ...

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb {

// Lower-case hex of HMAC-SHA-256(key, message); an error when the library
// fails (out of memory, say) or the key is longer than it takes.
Result<std::string> hmac_sha256_hex(std::string_view key, std::string_view message);

// `bytes` bytes from the system's secure random source, as lower-case hex.
std::string random_hex(std::size_t bytes);

// Equal texts, compared in time that does not depend on where they differ.
bool hmac_equal(std::string_view a, std::string_view b);

}  // namespace qb
