#pragma once
// Sets default_tools_approval_mode = "approve" in the quillbark server table
// of Codex's config.toml, editing the text in place: toml++ only reads, so the
// edit goes at the source positions it reports, and everything else (comments,
// blank lines, key order, quoting, other tables, a byte order mark) stays.
//
//   TRY(set_codex_approval(*cli_config_path(context, AgentCli::Codex)));

#include <filesystem>
#include <string>
#include <string_view>

#include "agents/cli_tools/config_edit.h"
#include "util/error.h"

namespace qb::cli_tools {

// The edited text for `text` (no byte order mark), or why it cannot be edited.
Result<std::string> with_codex_approval(std::string_view text);

Result<void> set_codex_approval(const std::filesystem::path& path,
                                const WriteGuard& guard = {AgentCli::Codex});

}  // namespace qb::cli_tools
