#pragma once
// A digest of everything in an agent program's configuration except the
// studio's own entry, taken before and after the program's own mcp command
// changes the file: a difference means something else changed it meanwhile.
// Formatting, key order and how numbers are written do not count.
//
//   auto before = config_fingerprint(AgentCli::Gemini, context);

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "agents/cli_tools/context.h"
#include "util/error.h"

namespace qb::cli_tools {

// Compact JSON with object members sorted by key at every level.
std::string canonical_json(const boost::json::value& value);

// nullopt for a missing file; TOML (Codex) comes as JSON.
Result<std::optional<boost::json::value>> load_config_as_json(AgentCli cli,
                                                              const std::filesystem::path& path);

// The document without the "quillbark" server (and without an emptied servers key).
Result<boost::json::object> strip_own_entry(AgentCli cli,
                                            const std::optional<boost::json::value>& doc);

// 64 lower-case hex characters, or the reason it cannot be computed.
Result<std::string> config_fingerprint(AgentCli cli, const CliToolsContext& context);

}  // namespace qb::cli_tools
