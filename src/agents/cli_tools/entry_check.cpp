/*
 * Decides whether an entry has only the shape the studio writes and carries nothing that resembles
 * a credential or a port. check_entry_shape first tests the keys at the top level, then hands each
 * member to scan_entry_value, which walks arrays and objects down to their strings. scan_string
 * applies the text tests there. The first finding ends the walk and travels back up as a sentence;
 * an empty optional means nothing was found.
 */
#include "agents/cli_tools/entry_check.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "util/text.h"

namespace qb::cli_tools {
namespace bj = boost::json;
namespace {

// The public prefixes providers mark their keys and tokens with.
constexpr std::array<std::string_view, 17> kTokenPrefixes{
    "sk-",         "sk_",    "pk_",   "rk_",   "ghp_",  "gho_", "ghu_", "ghs_", "ghr_",
    "github_pat_", "glpat-", "xoxb-", "xoxp-", "xapp-", "AIza", "eyJ",  "ya29."};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The authority of the first URL in the text: after "://", up to "/", "?" or "#".
std::optional<std::string_view> authority(std::string_view text) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(scheme + 3);
  // When no delimiter follows, find_first_of gives npos and substr keeps the whole rest.
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Expects text already in lower case, since the loopback names are compared as written.
bool holds_port(const std::string& lowered) {
  if (auto host = authority(lowered)) {
    std::string_view h = *host;
    // User information is cut off first, so the colon in "user:1x@host" is not taken for a port.
    if (auto at = h.rfind('@'); at != std::string_view::npos) h = h.substr(at + 1);
    // An IPv6 address has colons of its own, so the search starts behind the bracket: "[::1]:8080"
    // leaves ":8080", where a digit follows the colon.
    if (auto bracket = h.find(']'); bracket != std::string_view::npos) h = h.substr(bracket + 1);
    if (auto colon = h.find(':');
        colon != std::string_view::npos && colon + 1 < h.size() && is_digit(h[colon + 1])) {
      return true;
    }
  }
  // Catches addresses without a scheme, such as "localhost:8080". The inner loop goes on after a
  // match with no digit behind it, because a later one in the same text may have a port.
  for (std::string_view loopback : {"localhost:", "127.0.0.1:", "[::1]:", "0.0.0.0:"}) {
    for (auto at = lowered.find(loopback); at != std::string::npos;
         at = lowered.find(loopback, at + 1)) {
      const auto next = at + loopback.size();
      if (next < lowered.size() && is_digit(lowered[next])) return true;
    }
  }
  return false;
}

// The order of the tests decides which sentence is given when several apply. The sentences name
// the field and leave out the value, so a secret does not end up in the message.
std::optional<std::string> scan_string(std::string_view name, std::string_view value) {
  const std::string lowered = ascii_lower(value);
  if (lowered.find("bearer") != std::string::npos)
    return fmt::format("the value of {} holds a bearer", name);
  if (holds_port(lowered)) return fmt::format("the value of {} holds a port", name);
  if (auto host = authority(value); host && host->find('@') != std::string_view::npos) {
    return fmt::format("the value of {} holds url credentials", name);
  }
  if (looks_like_token(value)) return fmt::format("the value of {} looks like a token", name);
  return std::nullopt;
}

}  // namespace

bool looks_like_token(std::string_view text) {
  text = trim_white_space(text);
  for (std::string_view prefix : kTokenPrefixes) {
    // With "sk-" the shortest match is 3 + 8 = 11 characters. Prefixes are compared with their
    // case, so callers must pass the text before lowering it.
    if (text.starts_with(prefix) && text.size() >= prefix.size() + 8) return true;
  }
  if (text.size() < 20) return false;
  bool digit = false, letter = false;
  for (char c : text) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // One character outside the set rules out the long-run test. A slash or a space is outside it,
    // so ordinary paths and sentences do not count as tokens unless a prefix matched above.
    if (!alpha && !is_digit(c) && std::string_view("+-.=_~").find(c) == std::string_view::npos) {
      return false;
    }
    digit = digit || is_digit(c);
    letter = letter || alpha;
  }
  // Twenty letters alone may be a plain word or name, so at least one digit and one letter are
  // required.
  return digit && letter;
}

std::optional<std::string> scan_entry_value(std::string_view name, const bj::value& value) {
  if (const auto* s = value.if_string()) return scan_string(name, std::string_view(*s));
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) {
      // Elements have no name of their own and are reported under the array's.
      if (auto finding = scan_entry_value(name, element)) return finding;
    }
    return std::nullopt;
  }
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      const std::string_view key = member.key();
      if (ascii_lower(key).find("bearer") != std::string::npos || looks_like_token(key)) {
        // Names the enclosing member and not the key, since the key is itself the suspected
        // secret.
        return fmt::format("a key inside {} looks like a secret", name);
      }
      // From here on the nested key is the name, so a finding inside points at the innermost
      // member.
      if (auto finding = scan_entry_value(key, member.value())) return finding;
    }
  }
  // Numbers, booleans and null hold no text to scan.
  return std::nullopt;
}

std::optional<std::string> check_entry_shape(AgentCli cli, const bj::value& entry) {
  if (cli == AgentCli::Cursor) return "Cursor has no Quillbark entry";
  const bj::object* object = entry.if_object();
  if (object == nullptr) return "the entry is not an object";
  for (const auto& member : *object) {
    // Compared in lower case, so "Headers" gets this sentence too and not the one about an
    // unexpected key.
    if (ascii_lower(member.key()) == "headers") return "the entry holds a headers key";
  }
  if (const auto* env = object->if_contains("env")) {
    // Only an empty object passes; null is refused like a filled env.
    if (!env->is_object() || !env->as_object().empty()) return "the entry holds an env value";
  }
  std::vector<std::string_view> allowed{"command", "args", "env"};
  switch (cli) {
    case AgentCli::Claude:
      allowed.push_back("type");
      break;
    case AgentCli::Codex:
      allowed.push_back("default_tools_approval_mode");
      break;
    case AgentCli::Gemini:
      allowed.insert(allowed.end(), {"trust", "description"});
      break;
    case AgentCli::Copilot:
      allowed.insert(allowed.end(), {"tools", "type"});
      break;
    // Cursor has returned at the top; the case keeps the switch complete.
    case AgentCli::Cursor:
      break;
  }
  for (const auto& member : *object) {
    // Keys are matched exactly, with their case, so "Command" is unexpected.
    if (std::find(allowed.begin(), allowed.end(), member.key()) == allowed.end()) {
      return fmt::format("the entry holds an unexpected key {}", std::string_view(member.key()));
    }
  }
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    if (ascii_lower(key).find("bearer") != std::string::npos || looks_like_token(key)) {
      return fmt::format("a key inside {} looks like a secret", key);
    }
    if (auto finding = scan_entry_value(key, member.value())) return finding;
  }
  return std::nullopt;
}

}  // namespace qb::cli_tools
