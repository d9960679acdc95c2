/*
 * Rebuilds a PATH from the process environment and the session files, and looks programs up on
 * such a PATH. Files are read and scanned for PATH assignments first, giving raw values in order
 * of precedence; merging then splits, expands and deduplicates them, so references stay unexpanded
 * until that step. Variables are read through the caller's EnvReader, which may be empty and then
 * counts as having nothing set. Nothing is cached: each call reads the files and variables again.
 */
#include "platform/system_path.h"
#include "util/env/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_set>

namespace qb::platform {

namespace fs = std::filesystem;

namespace {

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

// An empty value counts as unset, so callers move on to their fallback.
std::optional<std::string> non_empty(const EnvReader& env, std::string_view name) {
  if (!env) return std::nullopt;
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> read_text(const fs::path& path) {
  struct stat st {};
  // A FIFO or a device in place of a session file must not hang or feed the read.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file inserts nothing and sets the failbit of the output stream only; the result is
  // then an empty string, not nullopt.
  text << in.rdbuf();
  return text.str();
}

// The values of PATH assignments in one session file: "NAME=value" lines,
// optionally after "export ", with the value optionally in matching quotes;
// "#" starts a comment line.
void collect_path_values(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = trim_ascii(text.substr(0, newline));
    // Moves past the line before any continue below, so that skipped lines cannot stall the loop.
    // A last line without a newline leaves the text empty.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim_ascii(line.substr(7));
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || trim_ascii(line.substr(0, equals)) != "PATH") continue;
    std::string_view value = trim_ascii(line.substr(equals + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one. For
    // example, PATH="/opt/a:/opt/b" yields /opt/a:/opt/b, while a value with unlike quotes at its
    // ends is kept whole.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out.emplace_back(value);
  }
}

void collect_from_folder(const fs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<fs::path> files;
  // A missing or unreadable folder sets ec and gives no files; an error midway ends the walk but
  // keeps the files found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".conf") files.push_back(it->path());
  }
  // Directory order is unspecified, and the order of the values decides which entries come first
  // in the merged PATH: 10-a.conf must come before 50-b.conf.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (auto text = read_text(file)) collect_path_values(*text, out);
  }
}

std::optional<fs::path> user_config_home(const EnvReader& env) {
  // A relative XDG_CONFIG_HOME is ignored and the folder under HOME is used instead.
  if (auto xdg = non_empty(env, "XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg);
  if (auto home = non_empty(env, "HOME")) return fs::path(*home) / ".config";
  return std::nullopt;
}

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

// "$NAME" and "${NAME}" replaced from `env`; unset names and anything that is
// not a reference stay as written.
std::string expand(std::string_view entry, const EnvReader& env) {
  std::string out;
  std::size_t i = 0;
  while (i < entry.size()) {
    if (entry[i] != '$' || i + 1 >= entry.size()) {
      out += entry[i++];
      continue;
    }
    std::size_t name_begin = i + 1;
    std::size_t name_end = name_begin;
    // Zero means "no reference here". A real reference ends at least two characters after its "$",
    // so its end can never be zero.
    std::size_t next = 0;
    if (entry[name_begin] == '{') {
      const auto close = entry.find('}', name_begin + 1);
      name_begin += 1;
      name_end = close == std::string_view::npos ? name_begin : close;
      next = close == std::string_view::npos ? 0 : close + 1;
      const std::string_view name = entry.substr(name_begin, name_end - name_begin);
      // A name with other characters, an empty one or a missing "}" leaves the "$" as plain text,
      // and the scan goes on with the next character.
      if (name.empty() || !is_name_start(name.front()) ||
          !std::all_of(name.begin(), name.end(), is_name_char))
        next = 0;
    } else if (is_name_start(entry[name_begin])) {
      while (name_end < entry.size() && is_name_char(entry[name_end])) ++name_end;
      next = name_end;
    }
    if (next == 0) {
      out += entry[i++];
      continue;
    }
    const std::string_view name = entry.substr(name_begin, name_end - name_begin);
    // The value is appended without being scanned again, so a "$" inside it stays and expansion
    // cannot loop.
    if (auto value = env ? env(name) : std::nullopt) {
      out += *value;
    } else {
      out += entry.substr(i, next - i);
    }
    i = next;
  }
  return out;
}

std::string_view key_of(std::string_view entry) {
  while (entry.size() > 1 && entry.back() == '/') entry.remove_suffix(1);
  return entry;
}

template <class F>
void for_each_part(std::string_view text, F&& f) {
  // Calls f for empty parts too, and once for an empty text; the callers filter those out.
  while (true) {
    const auto colon = text.find(':');
    f(text.substr(0, colon));
    if (colon == std::string_view::npos) return;
    text = text.substr(colon + 1);
  }
}

}  // namespace

EnvReader process_env_reader() {
  return [](std::string_view name) -> std::optional<std::string> { return env::get(name); };
}

PathSources process_path_sources() {
  return PathSources{.etc_dir = "/etc", .env = process_env_reader()};
}

std::vector<std::string> session_path_values(const PathSources& sources) {
  std::vector<std::string> values;
  if (auto text = read_text(sources.etc_dir / "environment")) collect_path_values(*text, values);
  collect_from_folder(sources.etc_dir / "environment.d", values);
  if (auto config = user_config_home(sources.env))
    collect_from_folder(*config / "environment.d", values);
  return values;
}

std::string merge_path_values(std::optional<std::string_view> process_path,
                              std::span<const std::string> values, const EnvReader& env) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  // With HOME=/home/a, process PATH "/usr/bin:/bin/" and the value "$HOME/bin:/usr/bin/" give
  // "/usr/bin:/bin/:/home/a/bin": the last entry has the same key as the first and is dropped.
  const auto add_source = [&](std::string_view source) {
    for_each_part(source, [&](std::string_view raw) {
      const std::string_view entry = trim_ascii(raw);
      if (entry.empty()) return;
      // Expansion can bring in colons, as with "$PATH", so its result is split again. The
      // temporary string outlives the views into it, as it lasts until this call ends.
      for_each_part(expand(entry, env), [&](std::string_view part) {
        if (part.empty() || part.front() != '/') return;
        if (seen.emplace(key_of(part)).second) kept.emplace_back(part);
      });
    });
  };
  if (process_path) add_source(*process_path);
  for (const auto& value : values) add_source(value);
  std::string joined;
  for (const auto& entry : kept) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

std::optional<std::string> fresh_path(const PathSources& sources) {
  auto values = session_path_values(sources);
  // This counts assignments, not usable entries: a bare "PATH=" line is enough to get a merged
  // result.
  if (values.empty()) return std::nullopt;
  auto process_path = sources.env ? sources.env("PATH") : std::nullopt;
  return merge_path_values(process_path, values, sources.env);
}

std::optional<fs::path> find_executable(std::string_view name, std::string_view path_text) {
  // A NUL would cut the name short at c_str(), so that a different file would be checked than the
  // one named.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::optional<fs::path> found;
  for_each_part(path_text, [&](std::string_view entry) {
    // for_each_part cannot stop early, so the entries after a hit are skipped here and the first
    // match stands.
    if (found || entry.empty() || entry.front() != '/') return;
    fs::path candidate = fs::path(entry) / name;
    struct stat st {};
    // Folders usually carry the execute bit as well, so access alone would accept one.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      found = std::move(candidate);
  });
  return found;
}

}  // namespace qb::platform
