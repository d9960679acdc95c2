/*
 * Splits the concept page into its "## " sections and turns the status line of each into a
 * ConceptStatus. read_concept_sections loads the page and hands the text to
 * parse_concept_sections, which goes line by line and passes what follows "Status:" to
 * concept_status_of. Only loading can fail: text without headings gives an empty list, and a
 * section with no status line or an unrecognised one stays Unknown.
 */
#include "bible/concept_sections.h"

#include <fstream>
#include <iterator>

#include "util/text.h"

namespace qb::bible {

namespace {

constexpr std::uintmax_t kMaxBytes = 2 * 1024 * 1024;

}  // namespace

ConceptStatus concept_status_of(std::string_view value) {
  const std::string lower = ascii_lower(trim_white_space(value));
  if (lower == "not talked through yet") return ConceptStatus::None;
  if (lower == "working assumption") return ConceptStatus::Assume;
  if (lower == "decision") return ConceptStatus::Decide;
  if (lower == "evidence") return ConceptStatus::Evidence;
  // Cuts off the type after the comma: "Evidence, playtest" becomes "evidence" and matches, while
  // "decision, final" ends as Unknown.
  if (const auto comma = lower.find(',');
      comma != std::string::npos && trim_white_space(lower.substr(0, comma)) == "evidence")
    return ConceptStatus::Evidence;
  return ConceptStatus::Unknown;
}

std::vector<ConceptSection> parse_concept_sections(std::string_view text) {
  std::vector<ConceptSection> sections;
  bool status_seen = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("## ")) {
      sections.push_back({std::string(trim_white_space(line.substr(3))), ConceptStatus::Unknown});
      // The first status line of a section counts and later ones are ignored until the next
      // heading clears this flag.
      status_seen = false;
    } else if (!sections.empty() && !status_seen && line.starts_with("Status:")) {
      sections.back().status = concept_status_of(line.substr(7));
      status_seen = true;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return sections;
}

Result<std::vector<ConceptSection>> read_concept_sections(
    const std::filesystem::path& project_folder) {
  const auto path = project_folder / "docs" / "bible" / "concept.md";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing page ends here too, as an Io error and not as an empty list.
  if (ec) return fail(ErrorKind::Io, "read " + path.string() + ": " + ec.message());
  if (size > kMaxBytes) return fail(ErrorKind::Io, "read " + path.string() + ": too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorKind::Io, "read " + path.string() + ": cannot open");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_concept_sections(text);
}

}  // namespace qb::bible
