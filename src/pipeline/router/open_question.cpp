/*
 * Turns free text into one bullet of a project's open questions and stores it. The read, the write
 * and the file rewrite form one blocking job that owns copies of its inputs, and the coroutine
 * just awaits its result.
 */
#include "pipeline/router/open_question.h"

#include "board/digest/digest_store.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

std::string open_question_line(std::string_view text) {
  std::string line = "- ";
  // Each character is replaced on its own, so "a\r\nb" becomes "- a  b" with two spaces, and blank
  // text leaves a bare "- ".
  for (char c : trim_white_space(text)) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  return line;
}

rt::Task<Result<void>> append_open_question(db::PoolHandle pool, std::string project_id,
                                            std::string text) {
  auto job = [pool, project_id, text]() -> Result<void> {
    ASSIGN_OR_RETURN(auto rows, state_digest::list_internal(pool, project_id));
    std::string body;
    // With no such row the body stays empty, and the new line becomes the whole section.
    for (const auto& row : rows)
      if (row.section_key == "open_questions") body = row.body_md;
    std::string_view kept = body;
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\n' ||
                             kept.back() == '\r' || kept.back() == '\f' || kept.back() == '\v'))
      kept.remove_suffix(1);
    const std::string line = open_question_line(text);
    const std::string next = kept.empty() ? line : std::string(kept) + "\n" + line;
    TRY(state_digest::state_digest_upsert(pool, project_id, "open_questions", next, std::nullopt,
                                          false));
    return state_digest::write_state_digest_md(pool, project_id);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace qb::pipeline
