// The program carries its own SQLite; WebKitGTK in the same process links the
// system's. Were our copy's symbols exported, the dynamic linker could bind one
// library's calls to the other's code.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/program.h"
#include "util/process/child.h"
#include "util/rt/runtime.h"

namespace qb::db {
namespace {

TEST(SqliteSymbols, TheProgramExportsNoSqliteSymbol) {
  const auto program = test::quillbark_program();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
  rt::Runtime runtime{1};
  process::Command nm{.program = "nm", .args = {"-D", "--defined-only", program.string()}};
  auto run = rt::block_on(process::run_to_completion(std::move(nm)));
  if (!run) GTEST_SKIP() << "nm is not available: " << run.error().message();
  ASSERT_EQ(run->status.code, 0) << run->err;
  // The C API's names; C++ names that merely mention sqlite3_stmt are ours.
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(line.find_last_of(' ') + 1);
    EXPECT_FALSE(name.starts_with("sqlite3")) << "exported SQLite symbol: " << name;
  }
}

}  // namespace
}  // namespace qb::db
