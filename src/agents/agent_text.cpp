#include "agents/agent_text.h"

#include <unicode/unistr.h>

#include <array>
#include <fstream>
#include <iterator>

#include "platform/data_dirs.h"
#include "util/json/parse.h"

namespace qb::agents {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower();
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace

bool is_capacity_failure_text(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kPhrases = {
      "exhausted your capacity", "resource_exhausted", "rate limit", "rate-limit",
      "too many requests",       "quota exceeded"};
  const std::string lower = ascii_lower(text);
  for (auto phrase : kPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size()) {
        const auto c = static_cast<unsigned char>(text[j]);
        ++j;
        if (c >= 64 && c <= 126) break;
      }
      i = j;
      continue;
    }
    ++i;
  }
  return out;
}

std::string path_compare_key(std::string_view path, bool windows_rules) {
  const auto first = path.find_first_not_of(" \t\r\n\f\v");
  std::string key;
  if (first != std::string_view::npos) {
    const auto last = path.find_last_not_of(" \t\r\n\f\v");
    key = std::string(path.substr(first, last - first + 1));
  }
  if (windows_rules) {
    for (char& c : key)
      if (c == '\\') c = '/';
    if (key.starts_with("//?/")) key.erase(0, 4);
    key = unicode_lower(key);
  }
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::optional<boost::json::value> AppStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (const auto* value = entries_.if_contains(key)) return *value;
  return std::nullopt;
}

std::optional<boost::json::value> app_store_get(const AppStore& store, std::string_view key) {
  return store.get(key);
}

Result<std::shared_ptr<AppStore>> open_app_store(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::make_shared<AppStore>(boost::json::object());
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(ErrorKind::Io, "The settings store could not be read.", file.string());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object())
    return fail(ErrorKind::InvalidInput, "The settings store is not a JSON object.", file.string());
  return std::make_shared<AppStore>(std::move(parsed->as_object()));
}

Result<std::shared_ptr<AppStore>> open_app_store() {
  ASSIGN_OR_RETURN(auto dir, platform::app_local_data_dir());
  return open_app_store(dir / kAppStoreFile);
}

}  // namespace qb::agents
