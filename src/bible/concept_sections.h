#pragma once
// The sections of the game concept page docs/bible/concept.md with the status
// each one states under its heading.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qb::bible {

enum class ConceptStatus { None, Assume, Decide, Evidence, Unknown };

struct ConceptSection {
  std::string name;
  ConceptStatus status = ConceptStatus::Unknown;
};

// "not talked through yet" none, "working assumption" assume, "decision"
// decide, "evidence" (with or without its type) evidence; else unknown.
ConceptStatus concept_status_of(std::string_view value);

std::vector<ConceptSection> parse_concept_sections(std::string_view text);
Result<std::vector<ConceptSection>> read_concept_sections(
    const std::filesystem::path& project_folder);

}  // namespace qb::bible
