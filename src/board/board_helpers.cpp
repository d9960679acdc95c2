#include "board/board_helpers.h"

#include <fmt/format.h>

#include "core/project_files/root_owner.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::course {

namespace {

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && ascii_lower(s.substr(0, p.size())) == p;
}

std::string_view strip_bullets(std::string_view s) {
  while (!s.empty() && (s.front() == '-' || s.front() == '*' || s.front() == ' '))
    s.remove_prefix(1);
  return s;
}

rt::Task<Result<std::filesystem::path>> root_on(db::PoolHandle pool, std::string project_id) {
  auto work = [project_id = std::move(project_id)](db::Connection& c) {
    return worktree::root_owner_for_view(c, project_id);
  };
  co_return co_await pool.run(std::move(work));
}

}  // namespace

std::string truncate_chars_marked(std::string_view text, std::size_t limit) {
  std::size_t count = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) cut = i;
    ++count;
  }
  if (count <= limit) return std::string(text);
  return fmt::format("{}\n[... truncated {} chars ...]", text.substr(0, cut), count - limit);
}

bool is_autonomous_level(std::string_view level) {
  return level == "autonomous";
}

std::optional<std::vector<MaterializedPhaseWithStatus>> parse_phases_with_status(
    std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<MaterializedPhaseWithStatus> out;
  for (const auto& p : value->get_array()) {
    const auto* phase = p.if_object();
    const auto* cards = phase ? phase->if_contains("cards") : nullptr;
    if (!cards || !cards->is_array()) return std::nullopt;
    MaterializedPhaseWithStatus view;
    for (const auto& c : cards->get_array()) {
      const auto* card = c.if_object();
      const auto* id = card ? card->if_contains("id") : nullptr;
      const auto* status = card ? card->if_contains("status") : nullptr;
      if (!id || !id->is_string() || !status || !status->is_string()) return std::nullopt;
      view.cards.push_back({std::string(id->get_string()), std::string(status->get_string())});
    }
    out.push_back(std::move(view));
  }
  return out;
}

void done_card_ids(const std::vector<MaterializedCardWithStatus>& cards,
                   std::set<std::string>& out) {
  for (const auto& c : cards)
    if (c.status == "done") out.insert(c.id);
}

rt::Task<Result<std::filesystem::path>> resolve_project_root(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id) {
  auto op = [project_id](db::PoolHandle pool) { return root_on(std::move(pool), project_id); };
  co_return co_await db::acquire_db_conn_with_backoff(registry, project_id, "project root",
                                                      std::move(op));
}

std::optional<std::string> research_findings_section(std::string_view research_md) {
  auto at = research_md.find("## Research findings");
  if (at == std::string_view::npos) return std::nullopt;
  auto nl = research_md.find('\n', at);
  if (nl == std::string_view::npos) return std::nullopt;
  const std::string_view body = trim(research_md.substr(nl + 1));
  if (body.empty()) return std::nullopt;
  const auto lines = lines_of(body);

  auto finish = [](std::string_view found) -> std::optional<std::string> {
    found = trim(first_utf8_chars(trim(found), 400));
    if (found.empty()) return std::nullopt;
    return std::string(found);
  };

  for (auto line : lines) {
    auto t = trim(line);
    if (starts_with_ci(t, "quillbark_stack:")) {
      auto rest = trim(t.substr(16));
      if (!rest.empty()) return finish(rest);
    }
  }
  for (auto line : lines) {
    auto t = trim(strip_bullets(trim(line)));
    if (t.starts_with("**")) t = trim(t.substr(2));
    if (starts_with_ci(t, "stack:")) {
      auto rest = trim(t.substr(6));
      while (!rest.empty() && rest.back() == '*') rest.remove_suffix(1);
      rest = trim(rest);
      if (!rest.empty()) return finish(rest);
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto t = trim(lines[i]);
    if (!t.starts_with("#")) continue;
    auto heading = t;
    while (!heading.empty() && heading.front() == '#') heading.remove_prefix(1);
    if (ascii_lower(trim(heading)) != "stack") continue;
    std::string joined;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      auto l = trim(lines[j]);
      if (l.empty() || l.starts_with("#")) break;
      auto item = strip_bullets(l);
      if (!joined.empty()) joined += ' ';
      joined += item;
    }
    return finish(joined);
  }
  return std::nullopt;
}

}  // namespace qb::course
