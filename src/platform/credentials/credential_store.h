#pragma once
// The operating system's credential store, where every secret the studio keeps
// between runs lives (never in a plain file or the database). Entries are
// addressed by the service name and an entry name; nothing is cached here, so
// every call reads the environment and goes to the store.
//
//   ASSIGN_OR_RETURN(std::optional<std::string> key, keychain_get("openrouter-byo-key"));
//   if (!key) ...                                   // no such entry: not a failure
//
// Every call is a synchronous round trip to the store: from async code, run it
// on a blocking thread (rt::run_blocking).
//
// On Linux the store is the Secret Service (libsecret). Where none is
// reachable every operation fails with a sentence that says so. Tests set
// QUILLBARK_TEST_CREDENTIAL_STORE to a file path: the store is then a private
// JSON file (0600) there, so that no test touches the user's keyring.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::platform {

inline constexpr std::string_view kKeychainNamespaceVar = "QUILLBARK_KEYCHAIN_NAMESPACE";
inline constexpr std::string_view kTestCredentialStoreVar = "QUILLBARK_TEST_CREDENTIAL_STORE";

// The text shown on the read-back mismatch of a verified write.
inline constexpr std::string_view kRoundtripMismatch =
    "roundtrip-verify failed \u2014 write succeeded but read returned different value (Pitfall 10 "
    "\u2014 domain-joined Windows credential manager can silently reject writes)";

// "quillbark-isolated-<sanitised namespace>" when the namespace variable is set
// and not empty, else "quillbark-session".
std::string keychain_service_name();
// The same rule for a given value (nullopt: the variable is unset).
std::string keychain_service_name_for(std::optional<std::string_view> ns);

// The entry's secret; nullopt when the entry does not exist. An Error carries
// the store's detail text as its message ("Platform secure storage failure:
// ...", "Couldn't access platform secure storage: ...").
Result<std::optional<std::string>> keychain_get(std::string_view entry);

// The hosted account's token, the entry "supabase-token": the text, nothing
// when there is none, or the store's error.
Result<std::optional<std::string>> supabase_token_entry();

// Writes the value, reads it back and compares. A failure's message is the
// whole user text: "keyring error: <detail>" or the roundtrip mismatch, after
// which the entry is removed.
Result<void> keychain_set_verified(std::string_view entry, std::string_view value);

// Removes the entry; an absent entry is success.
Result<void> keychain_delete(std::string_view entry);

}  // namespace qb::platform
