// The Secret Service through libsecret: one item per entry, found by its
// service and entry attributes, in the default collection.
#include <libsecret/secret.h>

#include <string>

#include "platform/credentials/secret_backend.h"

namespace qb::platform::credentials {

namespace {

// Every lookup, store and clear passes this one schema, so changing its name or attribute names
// would leave items already stored unfound. The entry with a null name ends the attribute list,
// and the 0 and nulls after it fill the struct's reserved fields.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.quillbark.Credential",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// No session bus, or no Secret Service on it: the store cannot be reached at
// all, as opposed to a store that answered with a failure.
bool is_unreachable(const GError* error) {
  // The domain is tested before the code because code numbers have meaning only within their
  // domain. Errors of other domains, libsecret's own among them, count as a store that answered.
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) return true;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// Takes ownership of the error and frees it, so callers must not touch it afterwards. The text is
// copied and the kind decided before the free.
Error to_error(GError* error) {
  std::string what = error->message ? error->message : "unknown error";
  Error out =
      is_unreachable(error)
          ? store_unreachable("no Secret Service answered on the session bus (" + what + ")")
          : store_failure(what);
  g_error_free(error);
  return out;
}

class SecretServiceBackend final : public SecretBackend {
 public:
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view entry) override {
    // libsecret needs null-terminated strings and a string_view does not promise one, hence the
    // copies. The attributes are variable arguments of name and value pairs, which the final
    // nullptr ends.
    const std::string s(service), e(entry);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                "entry", e.c_str(), nullptr);
    // A null secret comes back both on failure and when nothing matches, so the error must be
    // tested first; null without an error means no such entry.
    if (error) return std::unexpected(to_error(error));
    if (!secret) return std::optional<std::string>();
    // The secret is copied out before it is released. It must go back through
    // secret_password_free, which also clears the memory, and not through g_free.
    std::optional<std::string> value(std::in_place, secret);
    secret_password_free(secret);
    return value;
  }

  Result<void> write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    const std::string s(service), e(entry), v(value);
    // The label is only what keyring programs display; lookups go by the attributes. Entry
    // "supabase-token" of service "quillbark-session" is labelled
    // "supabase-token.quillbark-session".
    const std::string label = e + "." + s;
    GError* error = nullptr;
    // An item with the same attributes is updated in place, so writing an entry twice does not
    // leave two items.
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error, "service",
        s.c_str(), "entry", e.c_str(), nullptr);
    if (error) return std::unexpected(to_error(error));
    if (!stored) return std::unexpected(store_failure("the Secret Service did not store the item"));
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view entry) override {
    const std::string s(service), e(entry);
    GError* error = nullptr;
    // The returned flag is ignored on purpose: FALSE without an error means that nothing matched,
    // which the interface counts as success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "entry", e.c_str(),
                               nullptr);
    if (error) return std::unexpected(to_error(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretBackend> secret_service_backend() {
  return std::make_unique<SecretServiceBackend>();
}

}  // namespace qb::platform::credentials
