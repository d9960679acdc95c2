#pragma once
// The names a lane leaves in the user's repository: its branch under
// quillbark/lane/ is built from the seat and the card, readable and short,
// with a hash of both so two long or non-ASCII names never share a branch.
//
//   lane_branch_name("coder", "C-12") == "quillbark/lane/coder-c-12-84a300d5"

#include <string>
#include <string_view>

namespace qb::worktree {

inline constexpr std::string_view kLaneBranchPrefix = "quillbark/lane/";

// ASCII letters and digits kept (lowered), every other run one "-", trimmed
// of "-", at most 24 characters; "x" when nothing is left.
std::string lane_slug(std::string_view text);
// The low 32 bits of the 64-bit FNV-1a hash of the bytes, as 8 hex digits.
std::string lane_hash(std::string_view text);
// "{project}::{card}".
std::string lane_key(std::string_view project_id, std::string_view card_id);
std::string lane_branch_name(std::string_view seat_key, std::string_view card_id);

}  // namespace qb::worktree
