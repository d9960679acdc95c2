/*
 * Reads the style guide in one pass. A missing file gives the default state, a file that cannot be
 * checked, opened or parsed to a JSON object, or is over the size limit, sets unusable, and
 * otherwise the brief texts and the number of rules are collected. Members of an unexpected type
 * are skipped and count as not filled in. An unusable state has no content either, so
 * style_guide_empty is true for it and callers that care must look at unusable themselves.
 */
#include "art/style_guide_state.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <iterator>
#include <system_error>

#include "util/text.h"

namespace qb::art {

namespace {

constexpr std::uintmax_t kMaxBytes = 2 * 1024 * 1024;

}  // namespace

StyleGuideState read_style_guide_state(const std::filesystem::path& project_folder) {
  StyleGuideState state;
  const auto path = project_folder / "docs" / "bible" / "bible.json";
  std::error_code ec;
  // exists() is false both for a missing file and for a check that failed; only ec tells the two
  // apart.
  if (!std::filesystem::exists(path, ec)) {
    state.unusable = static_cast<bool>(ec);
    return state;
  }
  const auto size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || size > kMaxBytes || !in) {
    state.unusable = true;
    return state;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code parse_error;
  boost::json::value doc = boost::json::parse(text, parse_error);
  const auto* root = parse_error ? nullptr : doc.if_object();
  if (!root) {
    state.unusable = true;
    return state;
  }
  if (const auto* brief = root->if_contains("brief"); brief && brief->is_object())
    for (std::string_view key : {"line", "does", "look"})
      if (const auto* v = brief->get_object().if_contains(key); v && v->is_string())
        state.brief_text += std::string(v->get_string()) + "\n";
  if (const auto* rules = root->if_contains("rules"); rules && rules->is_array())
    state.style_entries = rules->get_array().size();
  return state;
}

bool style_guide_empty(const StyleGuideState& state) {
  return trim_white_space(state.brief_text).empty() && state.style_entries == 0;
}

}  // namespace qb::art
