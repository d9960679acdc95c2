/*
 * Hashes an agent program's configuration without the studio's own entry, so that two digests can
 * be compared around a change. config_fingerprint loads the file as JSON, strips the entry, evens
 * out spellings that mean the same, and writes the rest with sorted keys. Where there is an
 * instructions file, its text without the managed block is added before hashing. Any step that
 * fails ends the computation with its error, so no digest stands for a partly read configuration.
 */
#include "agents/cli_tools/fingerprint.h"

#include <boost/json.hpp>

#include <cmath>

#include "agents/cli_tools/block.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/entry.h"
#include "agents/cli_tools/safe_file.h"
#include "util/hashed_copy.h"
#include "util/json/parse.h"
#include "util/json/write.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace {

constexpr double kTwoTo53 = 9007199254740992.0;

// Turns 3.0 into 3, in place and at every depth, so a program that rewrites a whole number in the
// other form does not change the digest; 2.5 stays as it is.
void normalise_numbers(bj::value& value) {
  if (auto* d = value.if_double()) {
    const double x = *d;
    // From 2^53 on a double no longer holds every whole number, so larger values are left alone.
    // The bound also keeps the cast to int64 in range.
    if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < kTwoTo53) {
      value = static_cast<std::int64_t>(x);
    }
    return;
  }
  if (auto* array = value.if_array()) {
    for (auto& element : *array) normalise_numbers(element);
    return;
  }
  if (auto* object = value.if_object()) {
    for (auto& member : *object) normalise_numbers(member.value());
  }
}

std::string_view servers_key(AgentCli cli) {
  return cli == AgentCli::Codex ? "mcp_servers" : "mcpServers";
}

std::string instructions_for_fingerprint(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only before a line feed: "a\r\nb\n\n" ends up as "a\nb" once the
    // trailing white space is gone too. A lone one stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

}  // namespace

std::string canonical_json(const bj::value& value) {
  return json::to_text(value, json::KeyOrder::Sorted);
}

Result<std::optional<bj::value>> load_config_as_json(AgentCli cli, const fs::path& path) {
  ASSIGN_OR_RETURN(auto text, read_config_text(path));
  if (!text) return std::optional<bj::value>{};
  if (cli == AgentCli::Codex) {
    ASSIGN_OR_RETURN(bj::value doc, toml_text_to_json(*text));
    return std::optional<bj::value>(std::move(doc));
  }
  auto doc = json::parse(*text);
  if (!doc) return fail(ErrorKind::InvalidInput, "malformed JSON");
  // The TOML branch needs no such check, because a TOML document is a table at its root.
  if (!doc->is_object()) return fail(ErrorKind::InvalidInput, "config is not a JSON object");
  return std::optional<bj::value>(std::move(*doc));
}

Result<bj::object> strip_own_entry(AgentCli cli, const std::optional<bj::value>& doc) {
  // A missing file counts as an empty object, so it gives the same digest as a file that holds
  // only the studio's entry.
  if (!doc) return bj::object{};
  if (!doc->is_object()) return fail(ErrorKind::InvalidInput, "config is not an object");
  // Works on a copy; the caller's document keeps its entry.
  bj::object out = doc->as_object();
  const std::string_view key = servers_key(cli);
  if (auto* servers = out.if_contains(key)) {
    if (!servers->is_object()) {
      return fail(ErrorKind::InvalidInput, std::string(key) + " is not an object");
    }
    servers->as_object().erase(kServerName);
    // Adding the first server creates this key and removing the last may leave it empty, so an
    // empty one must equal a missing one.
    if (servers->as_object().empty()) out.erase(key);
  }
  return out;
}

Result<std::string> config_fingerprint(AgentCli cli, const CliToolsContext& context) {
  auto path = cli_config_path(context, cli);
  if (!path) return fail(ErrorKind::InvalidInput, "no config file");
  ASSIGN_OR_RETURN(auto doc, load_config_as_json(cli, *path));
  ASSIGN_OR_RETURN(bj::object rest, strip_own_entry(cli, doc));
  bj::value value(std::move(rest));
  normalise_numbers(value);
  if (cli == AgentCli::Codex) {
    if (auto* servers = value.as_object().if_contains("mcp_servers");
        servers && servers->is_object()) {
      for (auto& server : servers->as_object()) {
        if (auto* table = server.value().if_object()) {
          if (auto* args = table->if_contains("args");
              args && args->is_array() && args->as_array().empty()) {
            // For Codex an empty args list and no args at all are treated as equal, for the other
            // servers in the file as well.
            table->erase("args");
          }
        }
      }
    }
  }
  std::string text;
  if (cli == AgentCli::Claude) {
    const bj::value* servers = value.as_object().if_contains("mcpServers");
    // For Claude only the servers count, so changes elsewhere in its file leave the digest alone.
    // Without servers the text is "null".
    text = canonical_json(servers ? *servers : bj::value(nullptr));
  } else {
    text = canonical_json(value);
  }
  if (auto instructions = copilot_instructions_path(context, cli)) {
    ASSIGN_OR_RETURN(auto current, read_config_text(*instructions));
    std::string user_text;
    if (current) {
      ASSIGN_OR_RETURN(user_text, text_without_instruction_block(*current));
    }
    // JSON text escapes control characters, so a raw zero byte can only be this separator, and
    // text cannot shift between the two parts unnoticed. It is added even when the instructions
    // file is missing, which makes a missing file equal to a blank one.
    text.push_back('\0');
    text += instructions_for_fingerprint(std::move(user_text));
  }
  return sha256_hex(text);
}

}  // namespace qb::cli_tools
