#include "util/hmac.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qb {
namespace {

TEST(Hmac, KnownAnswersAndAFailureThatIsAnErrorNotAnAbort) {
  // RFC 4231, test case 2; and an empty key, which the library takes too.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?").value(),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex("", "").value(),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");

  // A key longer than the library can take: reserved address space, never
  // touched, so the test needs no memory for it.
  const std::size_t size = static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1;
  void* key = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(key, MAP_FAILED);
  const auto refused = hmac_sha256_hex(std::string_view(static_cast<const char*>(key), size), "m");
  ::munmap(key, size);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(), "The key is too long to compute HMAC-SHA-256 with.");
}

}  // namespace
}  // namespace qb
