/*
 * Takes backups of a CLI's config files in a temporary folder and checks what is stored, which
 * backups are kept, when one is refused and what a restore writes. The fixture supplies a data
 * folder and Copilot's two files; a test writes the sources, calls take for an id, and then reads
 * or alters the folder of that id. Verification goes through the same file list that the backup
 * was taken with, so the recorded source paths can be compared with it.
 */
#include "agents/cli_tools/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/cli_tools/restore.h"
#include "agents/cli_tools/safe_file.h"
#include "support/temp_dir.h"
#include "util/hashed_copy.h"

namespace qb::cli_tools {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces the old content. The stream closes on return, so the
// bytes are on file before the next call reads them.
void write_bytes(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A failed read gives a marker text instead of an error, so an expected absence can be compared
// like content.
std::string read_bytes(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  return bytes ? *bytes : std::string("<missing>");
}

// lstat describes a link itself rather than its target, and the mask keeps the permission bits
// together with the setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class Backups : public ::testing::Test {
 protected:
  // A failure is reported at once and gives an empty id, so the calling test goes on. The clock
  // value is passed in to make the ids predictable.
  std::string take(AgentCli cli, std::int64_t now_ms) {
    auto id = take_backup(data_, cli, BackupKind::PreAdd, files_, now_ms);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : std::string();
  }
  // Folds success and failure into one string, which lets a table name either "ok" or the exact
  // message.
  std::string verify_text(AgentCli cli, const std::string& id) {
    auto verified = verify_backup(data_, cli, id, files_);
    return verified ? std::string("ok") : verified.error().message();
  }
  fs::path folder_of(const std::string& id) {
    return backup_folder_for_cli(data_, AgentCli::Copilot) / id;
  }

  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order.
  test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path config_ = dir_ / "home" / ".copilot" / "mcp-config.json";
  fs::path instructions_ = dir_ / "home" / ".copilot" / "copilot-instructions.md";
  // A file's position here becomes the prefix of its copy: 0-mcp-config.json, then
  // 1-copilot-instructions.md.
  std::vector<fs::path> files_{config_, instructions_};
};

TEST_F(Backups, RecordEachFileWithItsDigestInPrivateFoldersAndVerifyTheCopies) {
  // The instructions file is left unwritten on purpose, so one backup covers both a present and an
  // absent source.
  write_bytes(config_, R"({"mcpServers":{}})");
  const std::string id = take(AgentCli::Copilot, 1700000000123);
  EXPECT_TRUE(id.starts_with("1700000000123-")) << id;
  EXPECT_TRUE(is_backup_id(id));
  // The record is compared byte for byte: 1700000000123 ms becomes 22:13:20.123Z, the absent file
  // has no sha256 key, and no newline follows the last brace. The paths are pasted in unescaped,
  // which fits as long as they hold no character that JSON escapes.
  EXPECT_EQ(read_bytes(folder_of(id) / "backup.json"),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"cli\": \"copilot\",\n"
            "  \"kind\": \"pre-add\",\n"
            "  \"created_at\": \"2023-11-14T22:13:20.123Z\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"source_path\": \"" +
                config_.string() +
                "\",\n"
                "      \"file_name\": \"0-mcp-config.json\",\n"
                "      \"sha256\": \"" +
                sha256_hex(R"({"mcpServers":{}})") +
                "\",\n"
                "      \"absent\": false\n"
                "    },\n"
                "    {\n"
                "      \"source_path\": \"" +
                instructions_.string() +
                "\",\n"
                "      \"file_name\": \"1-copilot-instructions.md\",\n"
                "      \"absent\": true\n"
                "    }\n"
                "  ]\n"
                "}");
  // The folders are open to their owner alone, and the copy is readable and writable by its owner
  // alone.
  EXPECT_EQ(mode_of(data_ / "cli-tools-backups"), 0700u);
  EXPECT_EQ(mode_of(folder_of(id)), 0700u);
  EXPECT_EQ(mode_of(folder_of(id) / "0-mcp-config.json"), 0600u);
  EXPECT_FALSE(fs::exists(folder_of(id) / "1-copilot-instructions.md"));

  auto verified = verify_backup(data_, AgentCli::Copilot, id, files_);
  ASSERT_TRUE(verified);
  ASSERT_EQ(verified->size(), 2u);
  EXPECT_EQ((*verified)[0].path, config_);
  EXPECT_EQ((*verified)[0].content, R"({"mcpServers":{}})");
  // No value means that the file did not exist, which a restore must tell apart from a file that
  // was empty.
  EXPECT_EQ((*verified)[1].content, std::nullopt);

  auto listed = list_backups(data_, AgentCli::Copilot);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].record.kind, "pre-add");
}

TEST_F(Backups, IdsAlwaysRiseAndOnlyTheTenNewestStay) {
  write_bytes(config_, "{}");
  const std::string first = take(AgentCli::Copilot, 5000);
  // A clock that has not moved past the newest id gives that id's number plus one: 5000 again
  // becomes 5001, and 10 becomes 5002. The zero padding to 13 digits makes text order match number
  // order.
  const std::string same_ms = take(AgentCli::Copilot, 5000);
  const std::string clock_back = take(AgentCli::Copilot, 10);
  EXPECT_EQ(first.substr(0, 13), "0000000005000");
  EXPECT_EQ(same_ms.substr(0, 13), "0000000005001");
  EXPECT_EQ(clock_back.substr(0, 13), "0000000005002");
  // A folder named like an id without backup.json counts for the next number, not for listing.
  fs::create_directories(folder_of("0000000009000-abcdef01"));
  EXPECT_EQ(take(AgentCli::Copilot, 10).substr(0, 13), "0000000009001");
  // The four are 5000, 5001, 5002 and 9001; the bare 9000 folder has no record to list.
  EXPECT_EQ(list_backups(data_, AgentCli::Copilot).size(), 4u);
  fs::create_directories(backup_folder_for_cli(data_, AgentCli::Copilot) / "not-an-id");
  // Seven more make twelve id folders: 5000 to 5002, the bare 9000, and 9001 to 9008. Keeping ten
  // drops 5000 and 5001, so the bare folder takes up one of the kept places.
  for (int i = 0; i < 7; ++i) take(AgentCli::Copilot, 10);
  const auto ids = list_backup_ids(backup_folder_for_cli(data_, AgentCli::Copilot));
  ASSERT_EQ(ids.size(), kBackupsKept);
  EXPECT_FALSE(fs::exists(folder_of(first)));
  EXPECT_FALSE(fs::exists(folder_of(same_ms)));
  EXPECT_TRUE(fs::exists(folder_of(clock_back)));
  // Pruning looks at names in the id form, so a folder with another name is neither counted nor
  // deleted.
  EXPECT_TRUE(fs::exists(backup_folder_for_cli(data_, AgentCli::Copilot) / "not-an-id"));
}

TEST_F(Backups, AreRefusedBeforeAnyRestoreWhenTheirRecordOrCopiesWereTamperedWith) {
  write_bytes(config_, "{\"a\":1}");
  const fs::path cli_folder = backup_folder_for_cli(data_, AgentCli::Copilot);
  struct Case {
    std::string name;
    std::function<void(const fs::path& backup)> tamper;
    std::string expected;
  };
  // Replaces the first match only. The text must occur in the record, since replace throws when
  // find returns npos.
  auto rewrite_json = [](const fs::path& backup, const std::string& from, const std::string& to) {
    std::string text = read_bytes(backup / "backup.json");
    text.replace(text.find(from), from.size(), to);
    write_bytes(backup / "backup.json", text);
  };
  // Must be the digest of the content written above, because the cases search the record for it.
  const std::string digest = sha256_hex("{\"a\":1}");
  const std::vector<Case> cases{
      {"untouched", [](const fs::path&) {}, "ok"},
      {"altered copy", [](const fs::path& b) { write_bytes(b / "0-mcp-config.json", "{\"a\":2}"); },
       "a backup copy does not match its hash"},
      {"missing copy", [](const fs::path& b) { fs::remove(b / "0-mcp-config.json"); },
       "a backup copy is missing"},
      {"upper-case hash",
       [&](const fs::path& b) {
         // The same digest in capitals is still accepted, so the comparison does not depend on
         // letter case.
         rewrite_json(b, digest, [&] {
           std::string up = digest;
           for (char& c : up) c = static_cast<char>(std::toupper(c));
           return up;
         }());
       },
       "ok"},
      {"short hash", [&](const fs::path& b) { rewrite_json(b, digest, "abc"); },
       "a file in backup.json has no valid hash"},
      {"another CLI", [&](const fs::path& b) { rewrite_json(b, "\"copilot\"", "\"claude\""); },
       "backup.json names another CLI"},
      {"unknown schema",
       [&](const fs::path& b) { rewrite_json(b, "\"schema\": 1", "\"schema\": 2"); },
       "backup.json has an unknown schema"},
      {"repeated key",
       [&](const fs::path& b) { rewrite_json(b, "\"schema\": 1", "\"schema\": 1, \"schema\": 1"); },
       "backup.json is not valid"},
      {"foreign source",
       [&](const fs::path& b) { rewrite_json(b, config_.string(), "/etc/passwd"); },
       "a source path in backup.json is not one of the CLI's files"},
      {"path in a name",
       [&](const fs::path& b) { rewrite_json(b, "\"0-mcp-config.json\"", "\"../x\""); },
       "a file name in backup.json is not a plain name"},
      {"absent with hash",
       [&](const fs::path& b) {
         // The only absent entry is the instructions file, so this gives a digest to a file that
         // has no copy.
         rewrite_json(b, "\"absent\": true", "\"absent\": true, \"sha256\": \"" + digest + "\"");
       },
       "an absent file in backup.json has a hash"},
      {"grown backup.json",
       [](const fs::path& b) {
         // Spaces after a JSON document are legal, so the size alone decides: one byte over the
         // limit is refused here, and the next case, exactly at the limit, passes.
         std::string text = read_bytes(b / "backup.json");
         text.append(kMaxBackupRecordBytes + 1 - text.size(), ' ');
         write_bytes(b / "backup.json", text);
       },
       "backup.json is too large"},
      {"backup.json exactly at the limit",
       [](const fs::path& b) {
         std::string text = read_bytes(b / "backup.json");
         text.append(kMaxBackupRecordBytes - text.size(), ' ');
         write_bytes(b / "backup.json", text);
       },
       "ok"},
      {"linked backup folder",
       [&](const fs::path& b) {
         // The content stays complete and correct behind the link; the folder being a link is
         // enough to refuse it.
         fs::rename(b, dir_ / "moved");
         fs::create_directory_symlink(dir_ / "moved", b);
       },
       "the backup folder is not a plain folder"},
  };
  for (const auto& c : cases) {
    // Each round starts with no backups, so an altered one cannot affect the next. remove_all
    // deletes a link without following it, which is why the moved folder is removed separately.
    fs::remove_all(cli_folder);
    fs::remove_all(dir_ / "moved");
    const std::string id = take(AgentCli::Copilot, 1000);
    c.tamper(cli_folder / id);
    EXPECT_EQ(verify_text(AgentCli::Copilot, id), c.expected) << c.name;
  }
  EXPECT_EQ(verify_text(AgentCli::Copilot, "12345"),
            "the backup id does not have the backup name pattern");
}

TEST_F(Backups, ACopyAtSixtyFourMebibytesIsVerifiedAndOneByteMoreIsNot) {
  write_bytes(config_, "{}");
  const std::string id = take(AgentCli::Copilot, 1000);
  const fs::path copy = folder_of(id) / "0-mcp-config.json";
  // The grown copy cannot match its digest in either case, so the message tells which check
  // stopped it. At the limit the copy passes the size check and fails on its hash; one byte more
  // is refused for its size.
  for (auto [size, expected] :
       {std::pair{kMaxBackupCopyBytes, "a backup copy does not match its hash"},
        std::pair{kMaxBackupCopyBytes + 1, "a backup copy is too large"}}) {
    // Growing the file fills it with zero bytes after the original two characters.
    fs::resize_file(copy, size);
    EXPECT_EQ(verify_text(AgentCli::Copilot, id), expected) << size;
  }
  fs::remove(copy);
}

// Restoring Claude's file merges: the server list comes from the backup and the other keys come
// from the current file.
TEST_F(Backups, AClaudeRestorePutsBackOnlyTheToolServersAndKeepsTheRestAsItIsNow) {
  CliToolsContext context;
  context.home_dir = dir_ / "home";
  context.data_dir = data_;
  const fs::path claude = dir_ / "home" / ".claude.json";
  struct Case {
    std::optional<std::string> backed_up;  // nullopt: no file at backup time
    std::string now;
    std::optional<std::string> expected;  // nullopt: the file is deleted
  };
  // In the first case server a returns while the theme stays "new". With no file at backup time
  // the server list is taken out, and the file is deleted if nothing else is left in it, as in the
  // second case but not the third.
  const std::vector<Case> cases{
      {R"({"mcpServers":{"a":{"command":"x"}},"theme":"old"})",
       R"({"mcpServers":{"b":1},"theme":"new"})",
       "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"x\"\n    }\n  },\n"
       "  \"theme\": \"new\"\n}\n"},
      {std::nullopt, R"({"mcpServers":{"b":1}})", std::nullopt},
      {std::nullopt, R"({"mcpServers":{"b":1},"theme":"new"})", "{\n  \"theme\": \"new\"\n}\n"},
  };
  for (const auto& c : cases) {
    // Clears the last round's file, so that a case without a backed-up text really records an
    // absent file.
    fs::remove(claude);
    if (c.backed_up) write_bytes(claude, *c.backed_up);
    auto id = take_backup(data_, AgentCli::Claude, BackupKind::PreAdd, {claude});
    ASSERT_TRUE(id);
    write_bytes(claude, c.now);
    ASSERT_TRUE(restore_backup(AgentCli::Claude, context, *id)) << c.now;
    // The fallback is the marker that read_bytes gives for a missing file, so a deletion is
    // checked by the same comparison.
    EXPECT_EQ(read_bytes(claude), c.expected.value_or("<missing>")) << c.now;
  }
}

}  // namespace
}  // namespace qb::cli_tools
