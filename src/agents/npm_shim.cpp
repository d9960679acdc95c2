/*
 * Finds an agent program and, if it is a `.cmd` or `.bat` file, works out from its text which
 * JavaScript file it hands to node. The file's variables are collected first, then the first
 * quoted line that runs node is examined, then any piece ending in `.js`. A script that is found
 * becomes the leading argument of node; otherwise the resolved program is returned as it is. The
 * probes at the end do the lookup alone, without reading a shim.
 */
#include "agents/npm_shim.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "util/process/line_reader.h"
#include "util/text.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

std::string_view strip_quotes(std::string_view text) {
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
}

// The search resumes behind the inserted text, so a replacement that contains `from` cannot loop.
// Four backslashes halved this way become two, not one. An empty `from` would match everywhere and
// is refused.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Splits at line feeds only, so a carriage return stays at the end of its line. A final line feed
// adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Pieces at odd indexes lie between quotes, those at even indexes outside them.
std::vector<std::string_view> split_quotes(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find('"');
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Names are stored in upper case, and a later assignment replaces an earlier one. `SET
// "_prog=node"` loses its quotes, splits at the first equals sign and is stored as `_PROG` with
// the value `node`.
std::map<std::string, std::string> shim_variables(std::string_view text) {
  std::map<std::string, std::string> vars;
  for (auto raw : split_lines(text)) {
    auto line = trim_white_space(raw);
    if (!ascii_upper(line).starts_with("SET ")) continue;
    auto rest = strip_quotes(trim_white_space(line.substr(4)));
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    vars[ascii_upper(trim_white_space(rest.substr(0, eq)))] =
        std::string(strip_quotes(trim_white_space(rest.substr(eq + 1))));
  }
  return vars;
}

bool ends_js(std::string_view text) {
  return ascii_lower(text).ends_with(".js");
}

}  // namespace

std::string expand_shim_path(std::string_view text, std::string_view shim_dir,
                             const std::map<std::string, std::string>& variables) {
  std::string out(text);
  replace_all(out, "%dp0%", shim_dir);
  replace_all(out, "%~dp0", shim_dir);
  for (const auto& [name, value] : variables) replace_all(out, "%" + name + "%", value);
  // Last, because the folder and the variable values put in above can bring doubled backslashes of
  // their own.
  replace_all(out, "\\\\", "\\");
  return out;
}

ResolvedProgram resolve_shim_text(const fs::path& shim_path, std::string_view text) {
  const std::string dir = shim_path.parent_path().string();
  const auto vars = shim_variables(text);
  std::optional<std::string> script;
  for (auto line : split_lines(text)) {
    std::string upper = ascii_upper(line);
    bool runs_node = upper.contains("%_PROG%") || upper.contains("%NODE_EXE%") ||
                     upper.contains("\"NODE\"") || upper.contains(" NODE ");
    if (!runs_node || !line.contains('"')) continue;
    auto pieces = split_quotes(line);
    // For `"%_prog%" "%dp0%\cli.js" %*` the split gives five pieces: an empty one, `%_prog%`, a
    // space, `%dp0%\cli.js` and the rest. Index 3 is thus the second quoted text, the script.
    if (pieces.size() >= 4) {  // the quoted pieces are the 2nd, 4th, ...
      std::string expanded = expand_shim_path(pieces[3], dir, vars);
      if (ends_js(expanded)) script = std::move(expanded);
    }
    // Only the first matching line is examined, even when it yields no script; the search below
    // then takes over.
    break;
  }
  if (!script) {
    // Goes over the whole text, quoted or not, and takes the first piece that ends in `.js` both
    // before and after expansion.
    for (auto piece : split_quotes(text)) {
      auto trimmed = trim_white_space(piece);
      if (!ends_js(trimmed)) continue;
      std::string expanded = expand_shim_path(trimmed, dir, vars);
      if (ends_js(expanded)) {
        script = std::move(expanded);
        break;
      }
    }
  }
  if (!script) return {shim_path.string(), {}};
  std::error_code ec;
  const fs::path local_node = shim_path.parent_path() / "node.exe";
  // A `node.exe` beside the shim is preferred. Failing that, or if the check itself fails, the
  // bare name is left for a later lookup.
  std::string node = fs::is_regular_file(local_node, ec) ? local_node.string() : "node";
  return {std::move(node), {std::move(*script)}};
}

ResolvedProgram resolve_npm_shim(std::string_view name, const cli_tools::ProgramSearch& search) {
  const fs::path program = cli_tools::resolve_agent_program(name, search);
  const std::string lower = ascii_lower(program.string());
  // Compared in lower case, so `.CMD` counts too. Other programs are returned without being
  // opened.
  if (!lower.ends_with(".cmd") && !lower.ends_with(".bat")) return {program.string(), {}};
  std::ifstream in(program, std::ios::binary);
  if (!in) return {program.string(), {}};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {program.string(), {}};
  return resolve_shim_text(program, process::repair_utf8(bytes));
}

ResolvedProgram resolve_npm_shim(std::string_view name) {
  return resolve_npm_shim(name, cli_tools::process_program_search());
}

bool where_probe(std::string_view name, const cli_tools::ProgramSearch& search) {
  return cli_tools::where_lookup(name, search).has_value();
}

bool where_probe(std::string_view name) {
  return where_probe(name, cli_tools::process_program_search());
}

}  // namespace qb::agents
