// The shipped migration texts: the manifest, the committed checksums (any edit of
// a shipped text must fail here, since installed databases recorded the old
// checksum) and the embedded copies the program carries.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "schema_support.h"

namespace qb::test::schema {
namespace {

// Binary mode keeps the bytes as they are on disk, which the checksum and the CR check rely on. A
// file that cannot be opened records a failure and reads as empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty fields are kept: "7\t" gives "7" and "", and a blank line gives one empty field. A newline
// at the end of the file adds no row.
std::vector<std::vector<std::string>> read_tsv(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      // For the last field tab is npos, and the huge length is cut off at the end of the line.
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(fields));
  }
  return out;
}

struct ListedFile {
  std::int64_t version;
  std::string description;
  std::string file;
};

// A row without three fields is reported and left out, so the version list compared by the first
// test comes up short as well.
std::vector<ListedFile> manifest() {
  std::vector<ListedFile> out;
  for (auto& f : read_tsv(migrations_source_dir() / "manifest.tsv")) {
    EXPECT_EQ(f.size(), 3u);
    if (f.size() != 3) continue;
    out.push_back({std::stoll(f[0]), f[1], f[2]});
  }
  return out;
}

TEST(MigrationFiles, ManifestListsVersionsOneToThirtyTwoAndThirtyFiveToSeventyEight) {
  const auto listed = manifest();
  std::vector<std::int64_t> versions;
  for (const auto& m : listed) versions.push_back(m.version);
  std::vector<std::int64_t> expected;
  for (std::int64_t v = 1; v <= 78; ++v)
    if (v != 33 && v != 34) expected.push_back(v);
  EXPECT_EQ(versions, expected);

  // The number in the file name must equal the listed version, so 0007_x.sql belongs to version 7;
  // stoll reads it as decimal despite the zeros.
  const std::regex name("([0-9]{4})_[a-z0-9_]+\\.sql");
  for (const auto& m : listed) {
    SCOPED_TRACE(m.file);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(m.file, match, name));
    EXPECT_EQ(std::stoll(match[1].str()), m.version);
    EXPECT_FALSE(m.description.empty());
    const std::string sql = read_file(migrations_source_dir() / m.file);
    EXPECT_EQ(sql.find('\r'), std::string::npos) << "CR in a migration text";
    EXPECT_TRUE(!sql.empty() && sql.back() == '\n');
  }
}

TEST(MigrationFiles, CommittedChecksumsMatchTheTexts) {
  std::map<std::int64_t, std::string> committed;
  for (const auto& f : read_tsv(migrations_source_dir() / "checksums.txt")) {
    ASSERT_EQ(f.size(), 2u);
    committed[std::stoll(f[0])] = f[1];
  }
  const auto listed = manifest();
  // Compared before the loop because operator[] adds an empty entry for a missing version. That
  // entry then fails the checksum comparison, as no digest is empty.
  EXPECT_EQ(committed.size(), listed.size());
  for (const auto& m : listed) {
    const std::string sql = read_file(migrations_source_dir() / m.file);
    EXPECT_EQ(db::to_hex(db::sha384(sql)), committed[m.version])
        << m.file << " changed after it shipped; add a new migration instead";
  }
}

TEST(MigrationFiles, TheProgramCarriesExactlyTheseTexts) {
  const auto listed = manifest();
  const auto embedded = db::migrations();
  // Stops on a size mismatch, which keeps the index below within both lists. Comparing by position
  // also checks the order.
  ASSERT_EQ(embedded.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].file);
    EXPECT_EQ(embedded[i].version, listed[i].version);
    EXPECT_EQ(embedded[i].description, listed[i].description);
    EXPECT_EQ(embedded[i].sql, read_file(migrations_source_dir() / listed[i].file));
    EXPECT_EQ(embedded[i].kind, db::MigrationKind::Forward);
  }
  EXPECT_EQ(db::newest_known_migration(), 78);
}

}  // namespace
}  // namespace qb::test::schema
