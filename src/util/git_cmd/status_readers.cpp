/*
 * Reads facts about a working folder by running git and parsing what it prints. The coroutines
 * build a command, await run_git under one shared time limit and hand standard output to a parser;
 * the parsers do no I/O and skip records that lack the expected shape. Failure is reported in
 * different ways: some readers give an empty list or no value, while git_status_porcelain_v2 and
 * seam_hash_object return an error with git's words. Text is cut into views first, and the results
 * own copies, so they outlive the output.
 */
#include "util/git_cmd/status_readers.h"

#include <fmt/format.h>

#include <cctype>
#include <system_error>

#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git {

namespace fs = std::filesystem;

namespace {

constexpr auto kReadLimit = std::chrono::seconds(30);
// Bounds the number of paths on one command line, since the system limits the length of an
// argument list.
constexpr std::size_t kHashBatch = 64;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The index runs one past the end so that the last piece is pushed too. There is thus at least
  // one piece, and a trailing separator adds an empty one, which callers skip.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// At most `n` fields at spaces, the last keeping its spaces.
std::vector<std::string_view> fields(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  // With n 3, "100644 blob abc" gives three fields; with n 2 it gives "100644" and "blob abc".
  // Fewer spaces give fewer fields, so callers check the size.
  while (out.size() + 1 < n) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) break;
    out.push_back(text.substr(0, space));
    text.remove_prefix(space + 1);
  }
  out.push_back(text);
  return out;
}

process::Command status_command(const fs::path& folder, std::vector<std::string> args) {
  process::Command command = git_command(folder, std::move(args));
  set_env(command, "GIT_OPTIONAL_LOCKS", "0");
  return command;
}

char summary_code(char x, char y) {
  // Both letters are tested for the two special pairs first. After that "R " gives R, " M" gives
  // M, and "MD" gives M, as the index letter wins.
  if (x == '!' && y == '!') return 'I';
  if (x == '?' && y == '?') return 'A';
  return x != ' ' ? x : y;
}

}  // namespace

std::vector<PorcelainEntry> parse_porcelain_z(std::string_view bytes) {
  const std::string text = process::repair_utf8(bytes);
  const std::vector<std::string_view> pieces = split(text, '\0');
  std::vector<PorcelainEntry> out;
  // "R  new", NUL, "old", NUL gives one entry, new with code R: the index steps over "old", which
  // could otherwise pass for a record of its own.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // The shortest record is two letters, a space and a one-byte path; this also drops the empty
    // piece after the last NUL.
    if (piece.size() < 4 || piece[2] != ' ') continue;
    out.push_back({std::string(piece.substr(3)), summary_code(piece[0], piece[1])});
    // The source of a rename or copy is the next field, whatever it holds.
    if (piece[0] == 'R' || piece[0] == 'C' || piece[1] == 'R' || piece[1] == 'C') ++i;
  }
  return out;
}

rt::Task<std::vector<PorcelainEntry>> porcelain_ignored_status(fs::path folder) {
  // Without --untracked-files git follows its own setting, by default naming a wholly untracked
  // folder once; status_with_ignored lists each file in it instead.
  std::vector<std::string> args{"status", "--porcelain", "-z", "--ignored=matching"};
  process::Command command = status_command(folder, std::move(args));
  auto run = co_await run_git(std::move(command), kReadLimit);
  if (!run || !run->success()) co_return std::vector<PorcelainEntry>{};
  co_return parse_porcelain_z(run->stdout_bytes);
}

std::vector<SeamStatusEntry> parse_porcelain_v2_z(std::string_view bytes) {
  const std::string text = process::repair_utf8(bytes);
  const std::vector<std::string_view> records = split(text, '\0');
  std::vector<SeamStatusEntry> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    // Records with tags not handled below, such as # headers and ! ignored paths, fall through and
    // are dropped.
    if (record.empty()) continue;
    const std::size_t space = record.find(' ');
    const std::string_view tag = record.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view{} : record.substr(space + 1);
    auto xy = [](std::string_view f, SeamStatusEntry& e) {
      if (f.size() >= 2) {
        e.x = f[0];
        e.y = f[1];
      }
    };
    if (tag == "1") {
      // The eight fields are XY, the submodule state, three modes, two object ids and the path.
      // The path comes last, so its spaces survive. A tag 2 record adds a score before the path,
      // and a tag u record has four modes and three ids, hence 9 and 10 below.
      auto f = fields(rest, 8);
      if (f.size() < 8) continue;
      SeamStatusEntry e{.path = std::string(f[7])};
      xy(f[0], e);
      e.kind = f[1].starts_with('S') ? SeamEntryKind::Submodule : SeamEntryKind::Ordinary;
      out.push_back(std::move(e));
    } else if (tag == "2") {
      auto f = fields(rest, 9);
      if (f.size() < 9) continue;
      SeamStatusEntry e{.path = std::string(f[8])};
      xy(f[0], e);
      // A renamed submodule is reported as Submodule, yet still carries its orig_path. The source
      // is the next NUL record and must be consumed here.
      e.kind = f[1].starts_with('S') ? SeamEntryKind::Submodule : SeamEntryKind::RenamedOrCopied;
      if (i + 1 < records.size()) e.orig_path = std::string(records[++i]);
      out.push_back(std::move(e));
    } else if (tag == "u") {
      auto f = fields(rest, 10);
      if (f.size() < 10) continue;
      SeamStatusEntry e{.path = std::string(f[9]), .kind = SeamEntryKind::Unmerged};
      xy(f[0], e);
      out.push_back(std::move(e));
    } else if (tag == "?" && !rest.empty()) {
      out.push_back(
          {.path = std::string(rest), .x = '?', .y = '?', .kind = SeamEntryKind::Untracked});
    }
  }
  return out;
}

rt::Task<std::optional<std::string>> head_sha(fs::path folder) {
  std::vector<std::string> args{"rev-parse", "HEAD"};
  process::Command command = git_command(folder, std::move(args));
  auto run = co_await run_git(std::move(command), kReadLimit);
  if (!run || !run->success()) co_return std::nullopt;
  const std::string_view head = trimmed(run->stdout_bytes);
  if (head.empty()) co_return std::nullopt;
  co_return std::string(head);
}

rt::Task<Result<std::vector<SeamStatusEntry>>> git_status_porcelain_v2(fs::path folder) {
  std::vector<std::string> args{"status", "--porcelain=v2", "-z", "--untracked-files=all"};
  process::Command command = status_command(folder, std::move(args));
  auto run = co_await run_git(std::move(command), kReadLimit);
  if (!run)
    co_return fail(ErrorKind::Io,
                   fmt::format("seam git status failed to run: {}", run.error().message()));
  // trimmed returns a view into the temporary that repair_utf8 makes, which lives until this
  // statement ends, so the formatting must stay within it.
  if (!run->success())
    co_return fail(ErrorKind::Io, fmt::format("seam git status exited {}: {}", run->status,
                                              trimmed(process::repair_utf8(run->stderr_bytes))));
  co_return parse_porcelain_v2_z(run->stdout_bytes);
}

rt::Task<std::vector<PorcelainEntry>> status_with_ignored(fs::path folder) {
  std::vector<std::string> args{"status", "--porcelain", "-z", "--ignored=matching",
                                "--untracked-files=all"};
  process::Command command = status_command(folder, std::move(args));
  auto run = co_await run_git(std::move(command), kReadLimit);
  if (!run || !run->success()) co_return std::vector<PorcelainEntry>{};
  co_return parse_porcelain_z(run->stdout_bytes);
}

rt::Task<Result<std::vector<std::optional<std::string>>>> seam_hash_object(
    fs::path folder, std::vector<std::string> paths) {
  std::vector<std::optional<std::string>> out(paths.size());
  // The lambda holds its own copies of folder and paths, because `paths` is used again after the
  // blocking file checks. It returns indexes, so that each id can find its way back to its slot.
  auto probe = [folder, paths] {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::error_code ec;
      // Follows links: a link to a file is that file; a broken link fails.
      const auto st = fs::status(folder / paths[i], ec);
      if (!ec && fs::exists(st) && !fs::is_directory(st)) chosen.push_back(i);
    }
    return chosen;
  };
  CO_ASSIGN_OR_RETURN(const std::vector<std::size_t> chosen,
                      co_await rt::run_blocking(std::move(probe)));
  // With 150 chosen files the runs take 64, 64 and 22 paths. A failure in a later run discards the
  // ids of the earlier ones.
  for (std::size_t start = 0; start < chosen.size(); start += kHashBatch) {
    const std::size_t end = std::min(chosen.size(), start + kHashBatch);
    // The "--" keeps a path that starts with a dash from being read as an option.
    std::vector<std::string> args{"hash-object", "--"};
    for (std::size_t k = start; k < end; ++k) args.push_back(paths[chosen[k]]);
    process::Command command = git_command(folder, std::move(args));
    auto run = co_await run_git(std::move(command), kReadLimit);
    if (!run)
      co_return fail(ErrorKind::Io,
                     fmt::format("seam git hash-object failed to run: {}", run.error().message()));
    if (!run->success())
      co_return fail(ErrorKind::Io, fmt::format("seam git hash-object exited {}: {}", run->status,
                                                trimmed(process::repair_utf8(run->stderr_bytes))));
    std::vector<std::string> ids;
    for (std::string_view line : split(run->stdout_bytes, '\n'))
      if (!trimmed(line).empty()) ids.emplace_back(trimmed(line));
    // git prints one id per path in the order given, and ids are matched by position alone; a
    // differing count would put them on the wrong paths.
    if (ids.size() != end - start)
      co_return fail(ErrorKind::Io,
                     fmt::format("seam git hash-object returned {} hashes for {} paths", ids.size(),
                                 end - start));
    // If the chosen indexes are 0 and 2, the second id goes to out[2] and out[1] stays without a
    // value.
    for (std::size_t k = start; k < end; ++k) out[chosen[k]] = std::move(ids[k - start]);
  }
  co_return out;
}

std::map<std::string, std::pair<std::string, std::string>> parse_tree_listing(
    std::string_view text) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab + 1 == line.size()) continue;
    // "100644 blob abc", a tab and "a b" gives the key "a b" with the pair 100644 and abc; the
    // object type is dropped.
    auto f = fields(line.substr(0, tab), 3);
    if (f.size() < 3) continue;
    out[std::string(line.substr(tab + 1))] = {std::string(f[0]), std::string(f[2])};
  }
  return out;
}

std::vector<std::string> split_nul_paths(std::string_view text) {
  std::vector<std::string> out;
  // Unlike the status parsers, this keeps the bytes as they came, with no UTF-8 repair.
  for (std::string_view piece : split(text, '\0'))
    if (!piece.empty()) out.emplace_back(piece);
  return out;
}

std::string clip_to_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the
  // character's first byte. "aé" takes three bytes; with limit 2 the cut falls inside é and moves
  // to 1, leaving "a".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string git_failure_text(const Result<GitOutput>& run) {
  if (!run) return "no-output: " + clip_to_char_boundary(run.error().message(), 500);
  const std::string err = process::repair_utf8(run->stderr_bytes);
  std::string words;
  std::size_t i = 0;
  // Runs of whitespace, line breaks included, become one space, so the text fits on one line. The
  // 500 bytes below count these words, not the prefix.
  while (i < err.size()) {
    while (i < err.size() && std::isspace(static_cast<unsigned char>(err[i]))) ++i;
    const std::size_t start = i;
    while (i < err.size() && !std::isspace(static_cast<unsigned char>(err[i]))) ++i;
    if (i > start) {
      if (!words.empty()) words.push_back(' ');
      words.append(err, start, i - start);
    }
  }
  return fmt::format("exit=Some({}) stderr={}", run->status, clip_to_char_boundary(words, 500));
}

}  // namespace qb::git
