#pragma once
// The visual editor's one write: the user changed an element of the running
// game, and the line of source that made it is edited in place: the text
// between its tags, or the quoted value after a `color` or `backgroundColor`
// key. A plain line edit, not a parse of the source language.
//
// The file must resolve inside the project; it is replaced through a
// temporary sibling only while it still holds what was read, and each line
// keeps its own line end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::play {

struct EditFields {
  std::optional<std::string> text{};
  std::optional<std::string> color{};
  std::optional<std::string> background_color{};
};
QB_JSON_RECORD(EditFields, field("text", &EditFields::text), field("color", &EditFields::color),
               field("backgroundColor", &EditFields::background_color))

struct ApplyEditPayload {
  std::string project_path{};
  std::string path{};
  std::uint32_t line = 0;
  EditFields edit{};
};
QB_JSON_RECORD(ApplyEditPayload, field("project_path", &ApplyEditPayload::project_path),
               field("path", &ApplyEditPayload::path), field("line", &ApplyEditPayload::line),
               field("edit", &ApplyEditPayload::edit))

// The line with the edit's changes, in order: text, color, backgroundColor.
std::string edit_line(std::string line, const EditFields& edit);

// The first of `key: "`, `key="`, `key: '` followed by its closing quote has
// its value replaced; otherwise the line stays as it was.
std::string set_style_value(std::string line, std::string_view key, std::string_view value);

rt::Task<Result<void>> visual_editor_apply(ApplyEditPayload payload);

}  // namespace qb::play
