#include "log/error_report/dsn.h"
#include "log/error_report/reporter.h"
#include "log/error_report/scrub.h"
#include "log/log.h"
#include "log/logging.h"

#include "support/http_receiver.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qb::log::error_report {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kSecret = "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz";

TEST(Dsn, ParsesTheReportingAddress) {
  auto dsn = parse_dsn("https://abc123@o1.ingest.example.com/42");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->public_key, "abc123");
  EXPECT_EQ(dsn->host, "o1.ingest.example.com");
  EXPECT_FALSE(dsn->port.has_value());
  EXPECT_EQ(dsn->project_id, "42");
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example.com/api/42/envelope/");

  dsn = parse_dsn("http://key:oldsecret@127.0.0.1:9000/prefix/7");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->public_key, "key");
  EXPECT_EQ(dsn->envelope_url(), "http://127.0.0.1:9000/prefix/api/7/envelope/");

  dsn = parse_dsn("http://key@[::1]:8080/3");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->envelope_url(), "http://[::1]:8080/api/3/envelope/");

  for (const char* bad :
       {"", "   ", "not a dsn", "ftp://key@host/1", "https://host/1", "https://@host/1",
        "https://key@host", "https://key@host/", "https://key@/1", "https://key@host:/1",
        "https://key@host:99999/1", "https://key@host:12a/1", " https://key@host/1",
        "https://key@host/1?x=y", "https://key@host//1"}) {
    EXPECT_FALSE(parse_dsn(bad).has_value()) << bad;
  }
}

TEST(ScrubErrorReport, RedactsEveryTextThatCanCarryASecret) {
  ErrorReport report;
  report.message = "failed with " + kSecret;
  report.exceptions = {{"Io", "token " + kSecret}, {"Other", std::nullopt}};
  report.extra = {{"header", "Bearer abcdefghijklmnopqrstuvwxyz"}, {"count", "3"}};
  report.breadcrumbs = {{{}, Level::Warn, "quillbark::x", "using " + kSecret, {{"k", kSecret}}}};
  report.logger = "quillbark::x";

  const ErrorReport scrubbed = scrub_error_report(report);
  EXPECT_EQ(scrubbed.message, "failed with [REDACTED]");
  EXPECT_EQ(scrubbed.exceptions[0].value, "token [REDACTED]");
  EXPECT_FALSE(scrubbed.exceptions[1].value.has_value());
  EXPECT_EQ(scrubbed.extra[0].second, "[REDACTED]");
  EXPECT_EQ(scrubbed.extra[1].second, "3");
  EXPECT_EQ(scrubbed.breadcrumbs[0].message, "using [REDACTED]");
  EXPECT_EQ(scrubbed.breadcrumbs[0].data[0].second, "[REDACTED]");
  EXPECT_EQ(scrubbed.logger, "quillbark::x");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

json::object event_of(const std::string& request) {
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  std::istringstream lines(body);
  std::string header, item, payload;
  std::getline(lines, header);
  std::getline(lines, item);
  std::getline(lines, payload);
  EXPECT_EQ(json::parse(item).at("type"), "event");
  EXPECT_EQ(json::parse(header).at("event_id"), json::parse(payload).at("event_id"));
  return json::parse(payload).as_object();
}

class ErrorReporting : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::HttpReceiver receiver;

  PipelineOptions options(bool consent, std::optional<std::string> dsn) {
    PipelineOptions o;
    o.logs_dir = tmp / "logs";
    o.consent = consent;
    o.dsn = std::move(dsn);
    return o;
  }
  std::string dsn() const {
    return "http://publickey@127.0.0.1:" + std::to_string(receiver.port()) + "/42";
  }
};

TEST_F(ErrorReporting, SendsErrorsWithBreadcrumbsAndNoSecret) {
  {
    auto guards = init_logging_with(options(true, dsn()));
    ASSERT_TRUE(guards.has_value()) << guards.error().message();
    ASSERT_TRUE(guards->reporter.has_value());
    QB_DEBUG("quillbark::x", "ignored");
    for (int i = 0; i < 120; ++i) QB_INFO("quillbark::x", "step", {"i", i});
    QB_WARN("quillbark::x", "almost", {"key", kSecret});
    QB_ERROR("quillbark::x", "failed with " + kSecret, {"path", "/tmp/p"});
  }
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  EXPECT_TRUE(request.starts_with("POST /api/42/envelope/ HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("sentry_key=publickey"), std::string::npos);
  EXPECT_EQ(request.find("AbCdEfGh"), std::string::npos) << request;

  const json::object event = event_of(request);
  EXPECT_EQ(event.at("release"), "quillbark@0.7.0-beta.6");
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("logger"), "quillbark::x");
  EXPECT_EQ(event.at("message").at("formatted"), "failed with [REDACTED]");
  EXPECT_EQ(event.at("extra").at("path"), "/tmp/p");
  const json::array& crumbs = event.at("breadcrumbs").at("values").as_array();
  ASSERT_EQ(crumbs.size(), kMaxBreadcrumbs);
  EXPECT_EQ(crumbs.front().at("data").at("i"), "21");  // the oldest ones were let go
  EXPECT_EQ(crumbs.back().at("level"), "warning");
  EXPECT_EQ(crumbs.back().at("data").at("key"), "[REDACTED]");
}

TEST_F(ErrorReporting, SendsNothingWithoutConsentOrWithAnUnusableAddress) {
  for (auto [consent, address] :
       {std::pair{false, dsn()}, std::pair{true, std::string("http://127.0.0.1:1/nokey")}}) {
    auto guards = init_logging_with(options(consent, address));
    ASSERT_TRUE(guards.has_value());
    EXPECT_FALSE(guards->reporter.has_value());
    QB_ERROR("quillbark::x", "not reported");
  }
  // No reporter was made, and the pipelines are gone: nothing can still be on its way.
  EXPECT_TRUE(receiver.requests().empty());
  // Neither case says anything about reporting in the daily file.
  const auto files = std::filesystem::directory_iterator(tmp / "logs");
  for (const auto& file : files) {
    EXPECT_EQ(read_file(file.path()).find("SENTRY_DSN"), std::string::npos);
  }
}

TEST_F(ErrorReporting, BlankAddressWithConsentOnlyWarnsInTheFile) {
  {
    auto guards = init_logging_with(options(true, std::string(" \t ")));
    ASSERT_TRUE(guards.has_value());
    EXPECT_FALSE(guards->reporter.has_value());
    QB_ERROR("quillbark::x", "not reported");
  }
  EXPECT_TRUE(receiver.requests().empty());
  std::string text;
  for (const auto& file : std::filesystem::directory_iterator(tmp / "logs")) {
    text += read_file(file.path());
  }
  EXPECT_NE(text.find(" WARN quillbark_lib::log: telemetry consent was granted but SENTRY_DSN is "
                      "not set"),
            std::string::npos)
      << text;
}

TEST(ErrorReporterShutdown, GivesUpOnAnUnreachableServiceWithinItsLimit) {
  // A listening socket that never accepts: the request hangs until shutdown.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  auto dsn = parse_dsn("http://k@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/1");
  ASSERT_TRUE(dsn.has_value());
  auto reporter = ErrorReporter::start({.dsn = *dsn, .shutdown_timeout = 300ms});
  const std::vector<Field> none;
  for (int i = 0; i < 3; ++i) {
    reporter->capture(
        Record{std::chrono::system_clock::now(), Level::Error, "t", "boom", none, {}});
  }
  // The first request has reached the socket's queue: shutdown meets it in flight.
  pollfd pending{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 5000), 1);
  const auto started = std::chrono::steady_clock::now();
  reporter->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(reporter->sent_count(), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace qb::log::error_report
