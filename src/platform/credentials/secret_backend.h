#pragma once
// The stores behind the credential-store calls: one interface, the Secret
// Service for real use and a private file for tests. Internal to
// platform/credentials.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::platform::credentials {

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // nullopt: no such entry. Errors carry the detail text as their message.
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view entry) = 0;
  virtual Result<void> write(std::string_view service, std::string_view entry,
                             std::string_view value) = 0;
  // Success also when there was no such entry.
  virtual Result<void> remove(std::string_view service, std::string_view entry) = 0;
};

std::unique_ptr<SecretBackend> secret_service_backend();
std::unique_ptr<SecretBackend> file_backend(std::string path);

// "Platform secure storage failure: <what>"
Error store_failure(std::string_view what);
// "Couldn't access platform secure storage: <what>"
Error store_unreachable(std::string_view what);

}  // namespace qb::platform::credentials
