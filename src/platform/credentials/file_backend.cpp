// The test stand-in for the Secret Service: one JSON object in a private file,
// {"<service>": {"<entry>": "<secret>"}}. Chosen only through
// QUILLBARK_TEST_CREDENTIAL_STORE; a path that cannot be read (a folder, a
// file that is not such an object) behaves as a store that fails.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/credentials/secret_backend.h"

#include "util/json/parse.h"
#include "util/text.h"

namespace qb::platform::credentials {

namespace {

namespace fs = std::filesystem;

// Each operation loads the whole file afresh and a change rewrites it whole, so nothing but the
// path is kept between calls. A missing file counts as an empty store and is created by the first
// write.
class FileBackend final : public SecretBackend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view entry) override {
    ASSIGN_OR_RETURN(auto all, load());
    const auto* entries = all.if_contains(service);
    // A service whose value is not an object reads as having no entries, like an absent one. Only
    // an entry that exists but is not a string is an error.
    if (!entries || !entries->is_object()) return std::optional<std::string>();
    const auto* value = entries->as_object().if_contains(entry);
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected(store_failure("Data is not UTF-8 encoded"));
    return std::optional<std::string>(value->as_string().c_str());
  }

  Result<void> write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    ASSIGN_OR_RETURN(auto all, load());
    // Indexing inserts a null for a service not seen before. Null is not an object, so the next
    // line turns it into one, and replaces a value of any other type the same way.
    auto& entries = all[service];
    if (!entries.is_object()) entries = boost::json::object();
    entries.as_object()[entry] = value;
    return save(all);
  }

  Result<void> remove(std::string_view service, std::string_view entry) override {
    ASSIGN_OR_RETURN(auto all, load());
    auto* entries = all.if_contains(service);
    // erase returns how many entries went, so 0 means the entry was absent: that is success, and
    // the file stays untouched.
    if (!entries || !entries->is_object() || !entries->as_object().erase(entry)) return {};
    return save(all);
  }

 private:
  Result<boost::json::object> load() const {
    std::error_code ec;
    // Only a definite "does not exist" gives the empty store. When the check itself fails, ec is
    // set and the read below decides, so a write does not start from an empty object over a store
    // that could not be examined.
    if (!fs::exists(path_, ec) && !ec) return boost::json::object();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    if (!(in && (text << in.rdbuf()))) {
      return std::unexpected(store_failure(fmt::format("cannot read {}", path_.string())));
    }
    auto parsed = json::parse(text.str());
    if (!parsed || !parsed->is_object())
      return std::unexpected(store_failure("the store file is not a JSON object"));
    return std::move(parsed->as_object());
  }

  Result<void> save(const boost::json::object& all) const {
    const std::string text = boost::json::serialize(all);
    const fs::path temp = path_.string() + ".tmp";
    // The new text goes to a neighbouring file that is then renamed over the store, so a reader
    // opening the path finds the old file or the new one.
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(store_failure(errno_text(errno)));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path_.c_str()) != 0) {
      // Taken before unlink, which may set errno itself.
      const std::string why = errno_text(errno);
      ::unlink(temp.c_str());
      return std::unexpected(store_failure(why));
    }
    return {};
  }

  fs::path path_;
};

}  // namespace

std::unique_ptr<SecretBackend> file_backend(std::string path) {
  return std::make_unique<FileBackend>(std::move(path));
}

}  // namespace qb::platform::credentials
