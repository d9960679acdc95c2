#pragma once
// The review item as the front end sees it: every note with its fingerprint,
// absent numbers left out; and the answer of an item read.

#include <optional>
#include <string>

#include "workspace/review/store.h"

namespace qb::workspace {

// {schema, id, tool, source {kind, ref, path}, notes [{..., fingerprint}]}
std::string item_wire_json(const ReviewItem& item);
// {state, item?, reason?, sentence?, reviewFilesIgnored}; `read` is an item,
// absent or unreadable outcome.
std::string item_read_wire_json(const ReadOutcome& read, std::optional<bool> review_files_ignored);
// {reason, sentence}
std::string store_refusal_json(const StoreRefusal& refusal);

}  // namespace qb::workspace
