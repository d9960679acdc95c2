/*
 * Reads, writes and deletes secrets under a service name derived from the namespace variable. Each
 * operation checks the entry's length first, then opens a backend of its own, so no store handle
 * is shared between calls. A write is read back and compared before it counts as done. Text is
 * measured in scalar values or UTF-16 units, not bytes, which is why the file decodes UTF-8
 * itself.
 */
#include "platform/credentials/credential_store.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "platform/credentials/secret_backend.h"
#include "util/env/env.h"

namespace qb::platform {

namespace {

constexpr std::size_t kNamespaceChars = 48;
// Measured on the value as UTF-16, two bytes a unit, which leaves room for 1280 units.
constexpr std::size_t kValueLimitBytes = 2560;
constexpr std::size_t kUserLimitChars = 513;

// Decodes one UTF-8 scalar value at `at`; nullopt on a malformed sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
  // `at` must lie inside the text and moves only on success, so a caller that wants to go on after
  // a malformed byte has to step over it. The bytes C3 A9 give 3 from the lead, then (3 << 6) |
  // 0x29 = 0xE9.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  // The smallest value that needs each length, indexed by length. It rejects overlong forms: C0 80
  // decodes to 0, below the 0x80 a two-byte form must reach. Surrogates and values above 0x10FFFF
  // are rejected too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMin[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  at += length;
  return value;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();)
    if (!next_scalar(text, at)) return false;
  return true;
}

// UTF-16 code units of the text; a malformed byte counts as one unit.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (auto c = next_scalar(text, at)) {
      // Values above 0xFFFF take a surrogate pair, so an emoji outside the basic plane counts as
      // two.
      units += *c > 0xFFFF ? 2 : 1;
    } else {
      ++at;
      ++units;
    }
  }
  return units;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  // A malformed byte counts as one character, so broken text is still measured to its end.
  for (std::size_t at = 0; at < text.size(); ++count)
    if (!next_scalar(text, at)) ++at;
  return count;
}

Error too_long(std::string_view attribute, std::size_t limit) {
  return Error(
      ErrorKind::InvalidInput,
      fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit));
}

// The entry as the store addresses it; the limits are checked before the
// store is called.
Result<void> check_entry(std::string_view entry) {
  if (scalar_count(entry) > kUserLimitChars)
    return std::unexpected(too_long("user", kUserLimitChars));
  return {};
}

std::unique_ptr<credentials::SecretBackend> open_backend() {
  // An empty variable counts as unset and leads to the secret service.
  const auto test_store = env::get(kTestCredentialStoreVar);
  if (test_store && !test_store->empty()) return credentials::file_backend(*test_store);
  return credentials::secret_service_backend();
}

// Kind and context are kept, so callers can still tell the failures apart.
Error keyring_error(const Error& detail) {
  return Error(detail.kind(), "keyring error: " + detail.message(), detail.context());
}

}  // namespace

std::string keychain_service_name_for(std::optional<std::string_view> ns) {
  // The whole namespace is validated here because the loop below dereferences each decoded value
  // without a test.
  if (!ns || ns->empty() || !valid_utf8(*ns)) return "quillbark-session";
  std::string out = "quillbark-isolated-";
  std::size_t taken = 0;
  // The cap counts characters, not bytes, and each one adds exactly one ASCII character. "Dev Ü1"
  // becomes "quillbark-isolated-dev--1".
  for (std::size_t at = 0; at < ns->size() && taken < kNamespaceChars; ++taken) {
    const char32_t c = *next_scalar(*ns, at);
    if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back('-');
    }
  }
  return out;
}

std::string keychain_service_name() {
  const auto ns = env::get(kKeychainNamespaceVar);
  if (!ns) return keychain_service_name_for(std::nullopt);
  return keychain_service_name_for(std::string_view(*ns));
}

Result<std::optional<std::string>> keychain_get(std::string_view entry) {
  // A failed check is returned as it is, without the "keyring error: " prefix that
  // keychain_set_verified adds.
  TRY(check_entry(entry));
  return open_backend()->read(keychain_service_name(), entry);
}

Result<void> keychain_set_verified(std::string_view entry, std::string_view value) {
  if (auto checked = check_entry(entry); !checked)
    return std::unexpected(keyring_error(checked.error()));
  // 1280 units are accepted; 1281 make 2562 bytes and are refused before the store is opened.
  if (utf16_units(value) * 2 > kValueLimitBytes)
    return std::unexpected(keyring_error(too_long("password encoded as UTF-16", kValueLimitBytes)));
  const std::string service = keychain_service_name();
  auto backend = open_backend();
  if (auto written = backend->write(service, entry, value); !written)
    return std::unexpected(keyring_error(written.error()));
  auto back = backend->read(service, entry);
  if (!back) return std::unexpected(keyring_error(back.error()));
  // An entry that is absent right after a successful write is an error here, whereas keychain_get
  // passes absence on as an empty optional.
  if (!*back) {
    return std::unexpected(
        keyring_error(Error(ErrorKind::NotFound, "No matching entry found in secure storage")));
  }
  // On a mismatch the entry is removed so that a wrong secret is not left to be read later. The
  // result of the removal is ignored, and the caller is told of the mismatch.
  if (**back != value) {
    (void)backend->remove(service, entry);
    return std::unexpected(Error(ErrorKind::Io, std::string(kRoundtripMismatch)));
  }
  return {};
}

Result<void> keychain_delete(std::string_view entry) {
  TRY(check_entry(entry));
  return open_backend()->remove(keychain_service_name(), entry);
}

namespace credentials {

// Io marks a failure of the store itself, while store_unreachable uses Unavailable for a store
// that could not be accessed.
Error store_failure(std::string_view what) {
  return Error(ErrorKind::Io, fmt::format("Platform secure storage failure: {}", what));
}

Error store_unreachable(std::string_view what) {
  return Error(ErrorKind::Unavailable,
               fmt::format("Couldn't access platform secure storage: {}", what));
}

}  // namespace credentials

Result<std::optional<std::string>> supabase_token_entry() {
  return keychain_get("supabase-token");
}

}  // namespace qb::platform
