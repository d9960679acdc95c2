/*
 * Loads the GitHub token from the credential store and asks the REST API which user it belongs to.
 * The token goes into one GET request, the body is gathered piece by piece up to a limit, and the
 * status is judged before the JSON is parsed. The resulting id and login are also what the
 * no-reply commit address is built from. Failures come back as errors with texts fit for the user.
 */
#include "projects/github_account.h"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform/credentials/credential_store.h"
#include "projects/git_identity.h"
#include "util/env/env.h"
#include "util/http/streaming_client.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::project {

namespace {

// 1 << 20 is 1048576 bytes; the "1 MiB" in the error text below has to change along with it.
constexpr std::size_t kMaxBody = 1 << 20;

// Trailing slashes are dropped so that adding "/user" gives exactly one slash between the two
// parts.
std::string api_base() {
  std::string base = env::get(kGithubApiBaseVar).value_or(std::string(kGithubApiBase));
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// GitHub puts its reason in a "message" field. A body that is not JSON, not an object or has no
// such text gives nullopt, so the caller's own error stands alone.
std::optional<std::string> error_message(std::string_view body) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto* message = doc.as_object().if_contains("message");
  if (!message || !message->is_string()) return std::nullopt;
  return std::string(message->as_string());
}

}  // namespace

rt::Task<Result<std::string>> read_github_token() {
  auto read = [] { return platform::keychain_get(kGithubTokenEntry); };
  // The credential store call blocks, so it is handed to run_blocking to keep the coroutine's
  // thread free.
  auto token = co_await rt::run_blocking(std::move(read));
  if (!token)
    co_return fail(ErrorKind::Io,
                   fmt::format("could not read the GitHub token: {}", token.error().message()));
  // An entry holding an empty text is treated like no entry, with NotFound; a failing store is Io,
  // so callers can tell the two apart.
  if (!*token || (*token)->empty())
    co_return fail(ErrorKind::NotFound, std::string(kGithubNotConnectedText));
  co_return std::move(**token);
}

rt::Task<Result<GitHubUser>> fetch_github_user(std::string token) {
  http::StreamRequest request{.method = "GET",
                              .url = api_base() + "/user",
                              .headers = {{"Authorization", "Bearer " + token},
                                          {"Accept", "application/vnd.github+json"},
                                          {"X-GitHub-Api-Version", "2022-11-28"},
                                          {"User-Agent", "Quillbark"}},
                              .connect_timeout = std::chrono::seconds(30),
                              .idle_limit = std::chrono::seconds(30)};
  auto sent = co_await http::send_streaming(std::move(request));
  if (!sent) {
    const Error& e = sent.error();
    co_return fail(ErrorKind::Io, fmt::format("could not reach GitHub: {}",
                                              e.context().empty() ? e.message() : e.context()));
  }
  std::unique_ptr<http::StreamingResponse> response = std::move(*sent);
  const int status = response->status();
  std::string body;
  std::optional<std::string> read_error;
  // Ends at the End piece, at an Error piece or once the body is too large. An Error piece carries
  // its text in data. The last two are kept in read_error instead of returned, because the status
  // may explain more.
  for (;;) {
    http::BodyPiece piece = co_await response->next();
    if (piece.kind == http::BodyPiece::Kind::End) break;
    if (piece.kind == http::BodyPiece::Kind::Error) {
      read_error = std::move(piece.data);
      break;
    }
    body += piece.data;
    // Tested after the piece is added, so the body can pass the limit by up to one piece before
    // reading stops.
    if (body.size() > kMaxBody) {
      read_error = "the response is larger than 1 MiB";
      break;
    }
  }
  // The status comes ahead of read_error: a 401 whose body broke off is still reported as a
  // rejected token.
  if (status == 401)
    co_return fail(ErrorKind::Io,
                   "GitHub rejected the saved token (401). It may have been revoked. Reconnect "
                   "GitHub in Settings.");
  if (status == 403)
    co_return fail(ErrorKind::Io,
                   "GitHub refused the request (403). You may have hit a rate limit, try again "
                   "shortly.");
  // Redirects land here too, since anything outside 200 to 299 is refused. GitHub's own message is
  // added if the body was read whole.
  if (status < 200 || status > 299) {
    std::string text = fmt::format("GitHub returned an unexpected status: HTTP {}", status);
    if (!read_error)
      if (auto message = error_message(body)) text += ". " + *message;
    co_return fail(ErrorKind::Io, std::move(text));
  }
  if (read_error)
    co_return fail(ErrorKind::Io,
                   fmt::format("could not read the GitHub user response: {}", *read_error));
  boost::system::error_code ec;
  auto doc = boost::json::parse(body, ec);
  // Puts the whole body into the error, which the size limit above keeps bounded.
  auto bad = [&](std::string_view why) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("could not parse the GitHub user: {} (response: {})", why, body));
  };
  if (ec) co_return bad(ec.message());
  if (!doc.is_object()) co_return bad("not an object");
  const auto& o = doc.as_object();
  const auto* id = o.if_contains("id");
  const auto* login = o.if_contains("login");
  const auto* name = o.if_contains("name");
  // Boost.JSON stores an integer as int64 when it fits and as uint64 above that, so 42 arrives as
  // int64 and both kinds must be accepted. Negative numbers and fractions are refused.
  if (!id || !(id->is_uint64() || (id->is_int64() && id->as_int64() >= 0)))
    co_return bad("missing field `id`");
  if (!login || !login->is_string()) co_return bad("missing field `login`");
  // An absent or null name is normal and leaves user.name empty; a name of another type is an
  // error.
  if (name && !name->is_null() && !name->is_string()) co_return bad("`name` is not a text");
  GitHubUser user{.id = id->is_uint64() ? id->as_uint64()
                                        : static_cast<std::uint64_t>(id->as_int64()),
                  .login = std::string(login->as_string())};
  if (name && name->is_string()) user.name = std::string(name->as_string());
  co_return user;
}

// An id of 42 and the login "octo" give "42+octo@" followed by the no-reply domain.
std::string github_noreply_email(const GitHubUser& user) {
  return fmt::format("{}+{}@{}", user.id, user.login, kGithubNoreplyDomain);
}

}  // namespace qb::project
