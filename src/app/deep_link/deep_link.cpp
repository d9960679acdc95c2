/*
 * Receives links in the program's own scheme and runs a handler on each. Links arrive either as
 * the arguments of a second program instance or as a JSON array from an event; both ways end in
 * dispatch_deep_link, which spawns a coroutine per link. An error or exception from the handler is
 * logged and also emitted as an event, because the dispatching caller gets no result back.
 */
#include "app/deep_link/deep_link.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include "core/events/emit.h"
#include "log/log.h"
#include "util/redact/redact.h"
#include "util/rt/runtime.h"
#include "util/text.h"

namespace qb::deep_link {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::deep_link";
constexpr std::string_view kSignInNotBuilt =
    "Signing in through a link is not available in this build of Quillbark yet, so nothing was "
    "signed in. Nothing was changed.";

// Redaction applies to the log entry. The event payload is serialized as a JSON string, so quotes
// and line breaks in the text arrive escaped.
void report_failure(std::string_view log_message, std::string_view field, const std::string& text) {
  const std::string redacted = redact::redact_secrets(text);
  if (field == "panic")
    QB_ERROR(kTarget, log_message, {"panic", redacted});
  else
    QB_ERROR(kTarget, log_message, {"error", redacted});
  events::emit_named(std::string(kAuthErrorEvent),
                     boost::json::serialize(boost::json::string(text)));
}

// Handler and link are taken by value so they live in the coroutine frame, after the dispatching
// function has returned.
boost::asio::awaitable<void> run_handler(DeepLinkHandler handler, std::string url) {
  std::optional<std::string> failure;
  std::optional<std::string> panic;
  try {
    Result<void> outcome = co_await handler(std::move(url));
    if (!outcome) failure = outcome.error().message();
  } catch (const std::exception& e) {
    panic = fmt::format("Auth handler panicked: {}", e.what());
  } catch (...) {
    panic = "Auth handler panicked: panic in auth handler (non-string payload)";
  }
  // At most one of the two is set: a handler either returns an error or throws.
  if (failure) report_failure("deep link callback failed", "error", *failure);
  if (panic) report_failure("deep link callback panicked", "panic", *panic);
}

}  // namespace

boost::asio::awaitable<Result<void>> handle_deep_link(std::string url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail(ErrorKind::InvalidInput, "unexpected scheme: ");
  // Schemes ignore case, so the text is lowered before the comparison. `parsed` is a view into
  // `url`, which must stay unchanged while it is in use.
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != kScheme)
    co_return fail(ErrorKind::InvalidInput, fmt::format("unexpected scheme: {}", scheme));
  const std::string host(parsed->encoded_host());
  // The query carries codes and tokens: only the scheme, host and path are logged.
  QB_INFO(kTarget, "deep link received", {"link", redact::link_for_log(url)});
  // Recognised hosts get a different error kind from unknown ones, though neither changes
  // anything.
  if (host == "auth-callback" || host == "integration-connected")
    co_return fail(ErrorKind::Unavailable, std::string(kSignInNotBuilt));
  co_return fail(ErrorKind::InvalidInput, fmt::format("unknown deep-link host: {}", host));
}

void dispatch_deep_link(const DeepLinkApp& app, std::string url) {
  // Falls back to handle_deep_link when the app has set no handler.
  DeepLinkHandler handler = app.handler ? app.handler : DeepLinkHandler(handle_deep_link);
  rt::spawn_detached("deep link", run_handler(std::move(handler), std::move(url)));
}

std::string hand_over_log_text(std::span<const std::string> args) {
  std::string links;
  std::size_t others = 0;
  for (const auto& arg : args) {
    auto parsed = boost::urls::parse_uri(arg);
    if (!parsed || ascii_lower(parsed->scheme()) != kScheme) {
      // Other arguments are counted but not written out. A program name, one link and one option
      // give the link followed by `(2 other arguments)`.
      ++others;
      continue;
    }
    if (!links.empty()) links += ' ';
    links += redact::link_for_log(arg);
  }
  const std::string count = fmt::format("{} other argument{}", others, others == 1 ? "" : "s");
  return links.empty() ? count : fmt::format("{} ({})", links, count);
}

std::vector<std::string> links_among(std::span<const std::string> args) {
  std::vector<std::string> links;
  // Starts at 1 because the first argument is the program itself; an empty list yields no links.
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto parsed = boost::urls::parse_uri(args[i]);
    if (parsed && ascii_lower(parsed->scheme()) == kScheme) links.push_back(args[i]);
  }
  return links;
}

void handle_second_instance(const DeepLinkApp& app, std::vector<std::string> args,
                            std::string working_folder) {
  (void)working_folder;
  QB_INFO(kTarget, "deep-link delivered to existing instance", {"argv", hand_over_log_text(args)});
  for (auto& link : links_among(args)) dispatch_deep_link(app, std::move(link));
  // Runs whether or not a link was found, so starting the program again also raises the window.
  if (app.bring_main_window_forward) app.bring_main_window_forward();
}

void on_deep_link_event(const DeepLinkApp& app, std::string_view payload_json) {
  boost::system::error_code ec;
  boost::json::value payload = boost::json::parse(payload_json, ec);
  if (ec || !payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : payload.as_array()) {
    // One bad item drops the whole payload. Links are collected first and dispatched only after
    // all have parsed, so an array holding a good link and a number starts nothing.
    if (!item.is_string()) return;
    std::string url(item.get_string());
    if (!boost::urls::parse_uri(url)) return;
    urls.push_back(std::move(url));
  }
  for (auto& url : urls) dispatch_deep_link(app, std::move(url));
}

}  // namespace qb::deep_link
