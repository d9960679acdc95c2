#pragma once
// Test seam of the approval check: called once after the first block of a
// streamed hash was read, with the file's full path, so that a test can
// change the file while it is being hashed. Empty outside tests.

#include <filesystem>
#include <functional>

namespace qb::workspace::testing {

using HashReadHook = std::function<void(const std::filesystem::path&)>;
void set_hash_read_hook(HashReadHook hook);

}  // namespace qb::workspace::testing
