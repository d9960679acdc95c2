#pragma once
// Long histories for tests of history reads, written in one `git fast-import`
// run (thousands of commits in well under a second), onto refs/heads/main.
//
//   std::vector<test::HistoryCommit> commits(2000, {.subject = "feat(1-1): x"});
//   test::import_history(repo.root(), commits);

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qb::test {

struct HistoryCommit {
  std::string subject = "change";
  std::string body{};                     // after a blank line, when not empty
  std::int64_t time = 1700000000;         // author and committer time, Unix seconds
  std::string file = "f.txt";             // the one file the commit rewrites
  std::string author = "Importer";
};

// Appends the commits, oldest first, to main (on top of its tip if it has one).
inline void import_history(const std::filesystem::path& repo,
                           const std::vector<HistoryCommit>& commits) {
  const std::filesystem::path stream = repo.parent_path() / "history.fi";
  const std::string in_repo = "cd '" + repo.string() + "' && ";
  const bool has_tip =
      std::system((in_repo + "git rev-parse --verify -q refs/heads/main >/dev/null").c_str()) == 0;
  {
    std::ofstream out(stream, std::ios::binary);
    int serial = 0;
    for (const HistoryCommit& c : commits) {
      ++serial;
      std::string message = c.subject + "\n";
      if (!c.body.empty()) message += "\n" + c.body + "\n";
      const std::string content = "content " + std::to_string(serial) + "\n";
      out << "commit refs/heads/main\n";
      out << "author " << c.author << " <a@example.invalid> " << c.time << " +0000\n";
      out << "committer " << c.author << " <a@example.invalid> " << c.time << " +0000\n";
      out << "data " << message.size() << "\n" << message;
      if (serial == 1 && has_tip) out << "from refs/heads/main^0\n";
      out << "M 644 inline " << c.file << "\n";
      out << "data " << content.size() << "\n" << content << "\n";
    }
    out << "done\n";
  }
  const std::string cmd = in_repo + "git fast-import --quiet --done < '" +
                          stream.string() + "' && git symbolic-ref HEAD refs/heads/main";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::filesystem::remove(stream);
}

}  // namespace qb::test
