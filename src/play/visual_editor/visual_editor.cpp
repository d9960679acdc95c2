/*
 * Changes one line of a project's source file and puts the whole file back. One blocking job does
 * it in two steps: the first resolves the path, reads and checks the text, splits it into lines,
 * edits one and joins them again; the second hands old and new text to the guarded write. Nothing
 * is written before the checks and the edit are done, so a refused request leaves the file as it
 * was.
 */
#include "play/visual_editor/visual_editor.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/project_files/guarded_write.h"
#include "util/process/line_reader.h"

namespace qb::play {

namespace fs = std::filesystem;

namespace {

// Past this the file is no source line anyone points at in a preview.
constexpr std::uint64_t kLargestFile = 16 * 1024 * 1024;

// Compares whole components, because a plain string prefix would let "/a/project" pass as inside
// "/a/proj". A root with a trailing slash ends in an empty component, which is skipped. The root
// itself passes.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

struct Line {
  std::string text;
  bool cr = false;  // ended "\r\n"
};

// Carries the read step's result to the write step. `original` is the text exactly as read, since
// the guarded write's stamp is made from it.
struct Applied {
  fs::path file;
  fs::path root;
  std::string original;
  std::string edited;
};

Result<Applied> apply_blocking(const ApplyEditPayload& payload) {
  std::error_code ec;
  const fs::path root = fs::canonical(payload.project_path, ec);
  if (ec) return fail(ErrorKind::NotFound, "project_path canonicalize failed: " + ec.message());
  // Links and ".." are resolved before the comparison with the root. An absolute `path` replaces
  // the project path in the join, and the same comparison then decides on it.
  const fs::path file = fs::canonical(fs::path(payload.project_path) / payload.path, ec);
  if (ec) return fail(ErrorKind::NotFound, "path canonicalize failed: " + ec.message());
  if (!starts_with_components(file, root))
    return fail(ErrorKind::InvalidInput,
                "path escapes project root: " + file.string() + " not under " + root.string());
  if (fs::is_directory(file, ec))
    return fail(ErrorKind::InvalidInput, "read " + file.string() + ": Is a directory");
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const std::error_code open_error(errno, std::generic_category());
    return fail(ErrorKind::Io, "read " + file.string() + ": " + open_error.message());
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(ErrorKind::Io, "read " + file.string() + ": read failed");
  if (text.size() > kLargestFile)
    return fail(ErrorKind::InvalidInput, "read " + file.string() + ": the file is too large");
  // Text that the repair would change is refused, not repaired: the whole file is written back, so
  // a repair would also alter lines the user did not edit.
  if (process::repair_utf8(text) != text)
    return fail(ErrorKind::InvalidInput, "read " + file.string() + ": stream did not contain valid UTF-8");
  std::vector<Line> lines;
  const bool final_lf = !text.empty() && text.back() == '\n';
  std::size_t start = 0;
  // "a\r\nb\n" gives "a" with `cr` set and "b" without; the final newline adds no empty third
  // line. A "\r" at the very end with no "\n" after it stays in the text.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_lf = end != std::string::npos;
    if (!has_lf) end = text.size();
    Line line{text.substr(start, end - start), false};
    if (has_lf && line.text.ends_with('\r')) {
      line.text.pop_back();
      line.cr = true;
    }
    lines.push_back(std::move(line));
    start = end + 1;
  }
  // Lines count from 1, and 0 is taken as the first. An empty file has no lines, so any number is
  // out of range.
  const std::size_t index = payload.line == 0 ? 0 : payload.line - 1;
  if (index >= lines.size())
    return fail(ErrorKind::InvalidInput, "line " + std::to_string(payload.line) +
                                             " out of range (file has " +
                                             std::to_string(lines.size()) + " lines)");
  lines[index].text = edit_line(std::move(lines[index].text), payload.edit);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i].text;
    const bool last = i + 1 == lines.size();
    if (!last || final_lf) out += lines[i].cr ? "\r\n" : "\n";
  }
  return Applied{file, root, std::move(text), std::move(out)};
}

Result<void> write_blocking(const Applied& applied) {
  // "src/App.tsx" splits into folder "src" and name "App.tsx"; a file directly in the root has an
  // empty folder, passed as ".". The path is already resolved, so an edit through a link goes to
  // its target.
  const fs::path rel = applied.file.lexically_relative(applied.root);
  const std::string folder = rel.parent_path().string();
  const std::string name = rel.filename().string();
  auto written = project_files::write_project_file_guarded(
      applied.root, folder.empty() ? "." : folder, name, "." + name + ".qb-edit-", kLargestFile,
      project_files::stamp(applied.original), applied.edited);
  if (!written)
    return fail(ErrorKind::Io, "write " + applied.file.string() + ": " +
                                   project_files::to_error(written.error()).message());
  return {};
}

}  // namespace

std::string set_style_value(std::string line, std::string_view key, std::string_view value) {
  const std::string k(key);
  // Tried in this order, not by place in the line, and a pattern with no closing quote gives way
  // to the next. Case counts, so the key `color` does not match inside `backgroundColor`.
  const std::pair<std::string, char> patterns[] = {
      {k + ": \"", '"'}, {k + "=\"", '"'}, {k + ": '", '\''}};
  for (const auto& [open, close] : patterns) {
    const std::size_t at = line.find(open);
    if (at == std::string::npos) continue;
    const std::size_t value_start = at + open.size();
    const std::size_t end = line.find(close, value_start);
    if (end == std::string::npos) continue;
    return line.substr(0, value_start) + std::string(value) + line.substr(end);
  }
  return line;
}

std::string edit_line(std::string line, const EditFields& edit) {
  if (edit.text) {
    // Replaces from the first '>' to the last '<': `<p>Hi</p>` with "Yo" gives `<p>Yo</p>`, and
    // tags nested between them are replaced too. In `<img />` the '>' comes after the '<', so the
    // line stays.
    const std::size_t gt = line.find('>');
    const std::size_t lt = line.rfind('<');
    if (gt != std::string::npos && lt != std::string::npos && gt < lt)
      line = line.substr(0, gt + 1) + *edit.text + line.substr(lt);
  }
  if (edit.color) line = set_style_value(std::move(line), "color", *edit.color);
  if (edit.background_color)
    line = set_style_value(std::move(line), "backgroundColor", *edit.background_color);
  return line;
}

rt::Task<Result<void>> visual_editor_apply(ApplyEditPayload payload) {
  auto job = [payload = std::move(payload)]() -> Result<void> {
    auto applied = apply_blocking(payload);
    if (!applied) return std::unexpected(applied.error());
    return write_blocking(*applied);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace qb::play
