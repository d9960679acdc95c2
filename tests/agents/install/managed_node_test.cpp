/*
 * Runs the set-up of a Node runtime against archives built on the spot and served over HTTPS from
 * loopback. Tests publish an archive, hand the resulting release to the set-up coroutine through
 * the fixture, and compare the returned path or error, the phases reported and a full listing of
 * the data folder. One test calls the download step directly, and another starts two set-ups
 * together. The fixture's server has to exist before SSL_CERT_FILE names its certificate, and the
 * phase list is shared with runtime threads, so it sits behind a mutex.
 */
#include "agents/install/managed_node.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "agents/install/node_release_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same text is built into runtime_entries() as the folder its entries sit under. Change both
// together, or the extra entries here land outside the runtime's top folder.
const std::string kTop = "node-v24.17.0-linux-x64";

// What a set-up left in the data folder, one line per entry, sorted.
std::string data_listing(const fs::path& data) {
  // Each kind of entry gets its own form: folders end in "/", files carry their mode in octal,
  // links show their target. A file with mode 0755 prints as "755", while one that kept its setuid
  // and setgid bits would print as "6755".
  std::vector<std::string> lines;
  std::error_code ec;
  // A missing folder gives the same empty text as an empty one, so callers can list before
  // anything was set up.
  if (!fs::exists(data, ec)) return "";
  for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator();
       ++it) {
    // symlink_status looks at the link itself. Following it would list the target's type and mode,
    // and hide that an entry is a link.
    const auto status = it->symlink_status();
    std::string line = it->path().lexically_relative(data).string();
    if (fs::is_symlink(status)) line += " -> " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(status))
      line += fmt::format(" {:o}", static_cast<unsigned>(status.permissions()));
    else line += "/";
    lines.push_back(line);
  }
  // Directory iteration has no defined order, so the sort is what makes two listings comparable as
  // plain text.
  std::ranges::sort(lines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Gives each test its own data folder, server and runtime. Tests go through ensure() for a single
// set-up, or take env() when they need to alter the environment or start several at once.
class ManagedNode : public ::testing::Test {
 protected:
  // The phase callback captures this and may run on a runtime thread while the test thread reads
  // the list, hence the lock. The fixture must outlive the coroutines that hold it.
  ManagedNodeEnv env(NodeRelease release) {
    return ManagedNodeEnv{.node_dir = data_ / "node",
                          .release = std::move(release),
                          .phase = [this](std::string_view phase) {
                            std::lock_guard lock(mutex_);
                            phases_.emplace_back(phase);
                          }};
  }
  // Blocks the test thread until the coroutine ends; the 60 second limit turns a hang into a
  // failure.
  Result<std::string> ensure(NodeRelease release) {
    return rt::test::run_within(rt_, ensure_managed_node(env(std::move(release))), 60s);
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> phases() {
    std::lock_guard lock(mutex_);
    return phases_;
  }
  void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // Declaration order matters from here on: data_ is built from dir_, and trust_ reads the
  // certificate path from server_. rt_ comes last so that it is destroyed first, while the mutex
  // and phase list its coroutines use still exist.
  test::TempDir dir_;
  fs::path data_ = dir_ / "data" / "Quillbark";
  node_release_test::ReleaseServer server_;
  test::ScopedEnv trust_{"SSL_CERT_FILE", server_.cert()};
  std::mutex mutex_;
  std::vector<std::string> phases_;
  rt::Runtime rt_{2};
};

TEST_F(ManagedNode, IsSetUpFromAVerifiedArchiveWithItsLinksAndModesAndThenReused) {
  // Each entry tries a different way past the top folder: beside it, out through "..", with
  // backslashes as separators, with setuid bits, and with an absolute path after the prefix. The
  // JSON escapes turn "\\include" into "\include", and that file is expected at
  // node/include/node/v8.h. There is no comma after the last object because runtime_entries()
  // closes the list itself.
  const std::string extra =
      R"({"name":"README.md","type":"file","data":"beside the top folder"},)"
      R"({"name":")" + kTop + R"(/../escaped","type":"file","data":"x"},)"
      R"({"name":")" + kTop + R"(\\include\\node\\v8.h","type":"file","data":"h"},)"
      R"({"name":")" + kTop + R"(/share/setuid-tool","type":"file","mode":"6755","data":"s"},)"
      // Absolute after the top folder: skipped, never written where it names.
      R"({"name":")" + kTop + "/" + (dir_ / "planted").string() + R"(","type":"file","data":"x"},)"
      R"({"name":")" + kTop + "/" + (dir_ / "planted-link").string() +
      R"(","type":"symlink","target":"bin/node"})";
  NodeRelease release =
      server_.publish("node.tar.gz", node_release_test::runtime_entries("24.17.0", "echo npm", extra));
  // The built-in digest may be written in capitals and with white space around it.
  for (char& c : release.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  release.sha256 = "  " + release.sha256 + "\n";
  // A leftover of a failed set-up and a damaged runtime are both replaced.
  put(data_ / "node.partial" / "junk", "left over");
  // The node folder exists but lacks bin/node, so it must not count as an installed runtime. Its
  // stale file has to be gone from the listing below.
  put(data_ / "node" / "lib" / "stale", "no bin/node beside me");

  auto dir = ensure(release);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, (data_ / "node").string());
  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading-node", "extracting-node"}));
  // Comparing the whole listing also proves what is absent: node.partial, README.md, escaped and
  // stale would each add a line. The tool packed with mode 6755 comes out as 755, and v8.h, packed
  // without a mode, as 644.
  EXPECT_EQ(data_listing(data_),
            "node/\n"
            "node/bin/\n"
            "node/bin/corepack -> ../lib/node_modules/corepack/dist/corepack.js\n"
            "node/bin/node 755\n"
            "node/bin/npm -> ../lib/node_modules/npm/bin/npm-cli.js\n"
            "node/bin/npx -> ../lib/node_modules/npm/bin/npx-cli.js\n"
            "node/include/\n"
            "node/include/node/\n"
            "node/include/node/v8.h 644\n"
            "node/lib/\n"
            "node/lib/node_modules/\n"
            "node/lib/node_modules/corepack/\n"
            "node/lib/node_modules/corepack/dist/\n"
            "node/lib/node_modules/corepack/dist/corepack.js 755\n"
            "node/lib/node_modules/npm/\n"
            "node/lib/node_modules/npm/bin/\n"
            "node/lib/node_modules/npm/bin/npm-cli.js 755\n"
            "node/lib/node_modules/npm/bin/npx-cli.js 755\n"
            "node/share/\n"
            "node/share/setuid-tool 755\n");
  // Checked through symlink_status so that even a dangling link at the planted place would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "planted")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "planted-link")));

  // Present now: no request, no phase, even though the release is gone.
  phases_.clear();
  NodeRelease gone = release;
  // Any request to this address would fail, so a successful result shows that the runtime on disk
  // was used.
  gone.url = server_.url("/status/404");
  EXPECT_EQ(ensure(gone).value(), (data_ / "node").string());
  EXPECT_TRUE(phases().empty());
}

TEST_F(ManagedNode, AFailedSetUpLeavesTheRuntimeAsItWasAndSaysWhy) {
  // A complete, valid archive, so the cases using it can fail through their digest alone.
  const std::string good = node_release_test::runtime_entries("24.17.0", "echo npm");
  // Empty fields mean "keep the default", which lets each case state just what differs from a good
  // release.
  struct Case {
    std::string name;
    std::string entries;      // the archive served; empty: none
    std::string url_path;     // in place of the archive's address
    std::string digest;       // in place of the archive's digest
    std::string error;        // the whole text, or its start when it ends in "*"
    bool extracted;           // "extracting-node" was reached
  };
  // The link cases turn on resolving links, not names. In "chained links", here points to ".", so
  // here/.. is the parent of the runtime although by name it is the runtime itself. In the last
  // case the target, read from bin by name, ends at x inside the runtime. With bin/here pointing
  // to ".", the path goes bin, bin, runtime, parent, and x lands outside. The pre-release case
  // guards against a prefix comparison, since "24.17.0-rc.1" starts with the wanted version.
  const std::vector<Case> cases = {
      {"missing", "", "/status/404", "", "Node download failed: HTTP 404 Not Found", false},
      {"digest", good, "", std::string(64, '0'),
       "Node download checksum mismatch; aborting for safety.", false},
      {"unset digest", good, "", "", "Node download checksum is not built in; aborting for safety.",
       false},
      {"no node",
       R"([{"name":")" + kTop + R"(/lib/x","type":"file","data":"x"},{"name":"bin/node","type":"file","mode":"755","data":"top level"}])",
       "", "", "Node archive did not contain bin/node.", true},
      {"absolute link",
       node_release_test::runtime_entries("24.17.0", "",
                             R"({"name":")" + kTop + R"(/bin/evil","type":"symlink","target":"/etc/passwd"})"),
       "", "", "Node archive holds a link that leaves the runtime: bin/evil", true},
      {"climbing link",
       node_release_test::runtime_entries("24.17.0", "",
                             R"({"name":")" + kTop + R"(/bin/evil","type":"symlink","target":"../../outside"})"),
       "", "", "Node archive holds a link that leaves the runtime: bin/evil", true},
      {"chained links",
       node_release_test::runtime_entries("24.17.0", "",
                             R"({"name":")" + kTop + R"(/up","type":"symlink","target":"here/.."},)"
                             R"({"name":")" + kTop + R"(/here","type":"symlink","target":"."})"),
       "", "", "Node archive holds a link that leaves the runtime: up", true},
      {"through a link",
       node_release_test::runtime_entries("24.17.0", "",
                             R"({"name":")" + kTop + R"(/lib2","type":"symlink","target":"lib"},)"
                             R"({"name":")" + kTop + R"(/lib2/x","type":"file","data":"x"})"),
       "", "", "Node archive writes through a link: lib2/x", true},
      {"hard link",
       node_release_test::runtime_entries("24.17.0", "",
                             R"({"name":")" + kTop + R"(/bin/node2","type":"hardlink","target":")" + kTop + R"(/bin/node"})"),
       "", "", "Node archive holds an entry of a kind not allowed: bin/node2", true},
      {"other version", node_release_test::runtime_entries("22.11.0", ""), "", "",
       "Node archive's bin/node is not version 24.17.0.", true},
      {"pre-release", node_release_test::runtime_entries("24.17.0-rc.1", ""), "", "",
       "Node archive's bin/node is not version 24.17.0.", true},
      {"device file",
       node_release_test::runtime_entries("24.17.0", "",
                             R"({"name":")" + kTop + R"(/dev/null","type":"chardev","major":1,"minor":3})"),
       "", "", "Node archive holds an entry of a kind not allowed: dev/null", true},
      {"fifo",
       node_release_test::runtime_entries("24.17.0", "",
                             R"({"name":")" + kTop + R"(/run/pipe","type":"fifo"})"),
       "", "", "Node archive holds an entry of a kind not allowed: run/pipe", true},
      {"link that is fine alone but leaves through another",
       node_release_test::runtime_entries("24.17.0", "",
                             R"({"name":")" + kTop + R"(/out","type":"symlink","target":"here/../planted"},)"
                             R"({"name":")" + kTop + R"(/here","type":"symlink","target":"."})"),
       "", "", "Node archive holds a link that leaves the runtime: out", true},
      // Inside by name and dangling now; once "later" exists it leads out.
      {"link through a folder not there yet",
       node_release_test::runtime_entries("24.17.0", "",
                             R"({"name":")" + kTop + R"(/bin/out","type":"symlink","target":"later/../here/../../x"},)"
                             R"({"name":")" + kTop + R"(/bin/here","type":"symlink","target":"."})"),
       "", "", "Node archive holds a link that leaves the runtime: bin/out", true},
  };
  // Without bin/node this folder never satisfies the set-up, so each case runs in full. A set-up
  // that cleared the old folder too early would lose the file and change the listing.
  put(data_ / "node" / "mine", "an earlier runtime without bin/node");
  const std::string before = data_listing(data_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    phases_.clear();
    // The placeholder digest is well formed, so the case without an archive gets as far as its
    // HTTP error instead of stopping at an unset digest.
    NodeRelease release{.version = "24.17.0", .url = server_.url(c.url_path),
                        .sha256 = std::string(64, 'a')};
    // publish() replaces the whole release, so the overrides for address and digest have to come
    // after it.
    if (!c.entries.empty()) release = server_.publish(c.name, c.entries);
    if (!c.url_path.empty()) release.url = server_.url(c.url_path);
    // An empty digest normally means "keep the archive's own", so the case that really wants an
    // empty one is picked out by name.
    if (!c.digest.empty() || c.name == "unset digest") release.sha256 = c.digest;
    auto dir = ensure(release);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), c.error);
    // The count tells how far the set-up went: 2 when extraction began, 1 when it stopped in or
    // after the download, 0 when the unset digest was refused before any request.
    EXPECT_EQ(phases().size(), c.extracted ? 2U : (c.name == "unset digest" ? 0U : 1U));
    // Also catches a partial folder left beside the untouched runtime.
    EXPECT_EQ(data_listing(data_), before);
  }

  // Bytes that are not a gzip tar, with their true digest.
  std::ofstream(server_.root() / "plain") << "not an archive at all";
  // With a matching digest the checksum passes, so the failure must come from opening the archive.
  NodeRelease plain{.version = "24.17.0",
                    .url = server_.url("/-/plain"),
                    .sha256 = sha256_hex("not an archive at all")};
  auto dir = ensure(plain);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("open Node archive: ")) << dir.error().message();
  EXPECT_EQ(data_listing(data_), before);

  ManagedNodeEnv nowhere = env(plain);
  // An unset folder stands for a system where no data directory could be found; the set-up must
  // report that as an error.
  nowhere.node_dir.reset();
  EXPECT_EQ(rt::test::run_within(rt_, ensure_managed_node(std::move(nowhere)), 10s).error().message(),
            "cannot resolve local data dir");
}

// Calls the download step without the coroutine, so each case sees the raw transport or status
// error.
TEST_F(ManagedNode, TheDownloadIsHttpsOnlyVerifiedAndWholeOrItFails) {
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> bundle;  // SSL_CERT_FILE; none: the system's roots
    std::string error;                  // the whole text, or its start when it ends in "*"
  };
  // The exact message expected for this address shows that it is refused for its scheme, not for a
  // failed connection.
  const std::string plain_http = "http://127.0.0.1:1" + std::string("/-/node.tar.gz");
  // The case without a bundle asks for a path that succeeds in the final check, so the certificate
  // is the one difference between them. The short body must be reported as a read failure, because
  // its headers arrived intact.
  const std::vector<Case> cases = {
      {"plain http", plain_http, server_.cert(),
       "Node download request failed: not an https address"},
      {"redirect to http", server_.url("/redirect-http"), server_.cert(),
       "Node download request failed: *"},
      {"untrusted certificate", server_.url("/exact/10"), std::nullopt,
       "Node download request failed: *"},
      {"short body", server_.url("/declared/100"), server_.cert(), "Node download read failed: *"},
      {"status without a phrase", server_.url("/status/418"), server_.cert(),
       "Node download failed: HTTP 418 <unknown status code>"},
      {"server error", server_.url("/status/503"), server_.cert(),
       "Node download failed: HTTP 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's value for one turn of the loop. The download after the loop needs
    // the fixture's certificate in force again.
    test::ScopedEnv bundle("SSL_CERT_FILE", c.bundle);
    auto body = download_node_archive(c.url);
    ASSERT_FALSE(body) << body->size();
    // A trailing "*" marks library wording that may vary. It is cut off and the rest compared as a
    // prefix, so "Node download read failed: *" accepts any detail after the colon and space.
    if (c.error.ends_with('*'))
      EXPECT_TRUE(body.error().message().starts_with(c.error.substr(0, c.error.size() - 1)))
          << body.error().message();
    else
      EXPECT_EQ(body.error().message(), c.error);
  }
  // The counterpart to the failures: a complete body arrives whole, and its zero bytes do not cut
  // it short.
  EXPECT_EQ(download_node_archive(server_.url("/exact/10")).value(), std::string(10, '\0'));
}

TEST_F(ManagedNode, SetUpsAtTheSameTimeDownloadOnce) {
  const NodeRelease release = server_.publish("node.tar.gz", node_release_test::runtime_entries("24.17.0", ""));
  // Separate strands let the two coroutines run in parallel on the runtime's two threads. Both are
  // started before either is waited for.
  auto first = boost::asio::co_spawn(rt_.new_strand(), ensure_managed_node(env(release)),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(rt_.new_strand(), ensure_managed_node(env(release)),
                                      boost::asio::use_future);
  // Waiting with a limit first keeps a deadlock between the two set-ups from blocking get()
  // forever.
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  const std::vector<Result<std::string>> results{first.get(), second.get()};
  for (const auto& r : results) EXPECT_EQ(r.value(), (data_ / "node").string());
  // Both callbacks append to the same list, so a second download would show up as extra entries.
  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading-node", "extracting-node"}));
}

}  // namespace
}  // namespace qb::install
