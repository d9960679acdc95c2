#pragma once
// Links of the program's own scheme "quillbark" (sign-in callbacks and
// integration results). They reach the running instance from a second start
// of the program, which hands its arguments over (instance_channel.h), or as
// the payload of "deep-link://new-url". Both roads end in dispatch_deep_link:
// one detached task per link that runs the handler and contains its failures,
// which are logged and sent to the page as "auth:error". A link is logged as
// its scheme, host and path only; other arguments only by count.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qb::deep_link {

inline constexpr std::string_view kScheme = "quillbark";
inline constexpr std::string_view kAuthErrorEvent = "auth:error";

// Runs one link; a failure carries the text the page is shown.
using DeepLinkHandler = std::function<boost::asio::awaitable<Result<void>>(std::string url)>;

// The handler links go to until the account area handles sign-in: it refuses
// other schemes ("unexpected scheme: {}"), logs the link without its query,
// and fails for every host, the sign-in hosts included, with a text that says
// nothing was signed in.
boost::asio::awaitable<Result<void>> handle_deep_link(std::string url);

// What the hand-over reaches of the application.
struct DeepLinkApp {
  DeepLinkHandler handler = handle_deep_link;
  // Shows and focuses the window "main"; empty when there is none.
  std::function<void()> bring_main_window_forward{};
};

// Starts the handler's task for one link and returns at once.
void dispatch_deep_link(const DeepLinkApp& app, std::string url);

// The running instance's side of a second start: logs the redacted argument
// list, dispatches every argument after the first that is a URL of the
// scheme "quillbark", then brings the main window forward.
void handle_second_instance(const DeepLinkApp& app, std::vector<std::string> args,
                            std::string working_folder);

// The links of the scheme "quillbark" among the arguments after the first (the
// program), in order: what a start was given to open.
std::vector<std::string> links_among(std::span<const std::string> args);

// The "deep-link://new-url" payload: a JSON array of URL texts. A payload that
// does not parse is ignored.
void on_deep_link_event(const DeepLinkApp& app, std::string_view payload_json);

// The argument list as the hand-over logs it: each link of the scheme
// "quillbark" as scheme, host and path only, the other arguments (the program
// path among them) by count: "quillbark://host/path (1 other argument)".
std::string hand_over_log_text(std::span<const std::string> args);

}  // namespace qb::deep_link
