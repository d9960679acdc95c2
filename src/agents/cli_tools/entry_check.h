#pragma once
// The studio only ever writes an entry that starts its own tool server and
// holds no password, key or token. Before an entry named "quillbark" counts
// as ours, its shape is checked and every member scanned for anything that
// looks like a credential or a private endpoint.
//
//   if (auto finding = scan_entry_value("args", args)) ...   // "the value of args holds a port"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "agents/cli_tools/agent_cli.h"

namespace qb::cli_tools {

// A known token prefix with 8 more characters, or a long run of token
// characters mixing letters and digits.
bool looks_like_token(std::string_view text);

// The first finding as a sentence naming `name`, or none.
std::optional<std::string> scan_entry_value(std::string_view name, const boost::json::value& value);

// Only command, args, an empty env and the program's own keys, and nothing a
// scan finds; the first problem as a sentence, or none.
std::optional<std::string> check_entry_shape(AgentCli cli, const boost::json::value& entry);

}  // namespace qb::cli_tools
