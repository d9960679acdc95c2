/*
 * Wraps an OpenSSL digest context for SHA-256 and feeds it length-framed fields.
 */
#include "util/framed_digest.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>

namespace qb {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // OpenSSL sets size to 32 for SHA-256, so the loop leaves out the unused rest of the larger
  // buffer.
  EVP_DigestFinal_ex(impl_->ctx, digest.data(), &size);
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string framed_field(std::string_view field) {
  std::string out = fmt::format("{}:", field.size());
  out += field;
  out.push_back('|');
  return out;
}

// Feeds the bytes framed_field would return, "2:ab|" for "ab", without copying the field; the two
// must stay alike.
void digest_framed_field(Sha256& state, std::string_view field) {
  state.update(fmt::format("{}:", field.size()));
  state.update(field);
  state.update("|");
}

}  // namespace qb
