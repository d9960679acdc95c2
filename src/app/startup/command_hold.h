#pragma once
// The page's commands wait until the application's database pool is
// registered, then run in the order they came. The data gate opening is not
// enough: the pool is registered only after the migrations ran, and on a slow
// start the page's first command would otherwise find no pool and show an
// error in place of the library.
//
//   auto hold = CommandHold::make(handler, post_to_main);
//   WindowShell::build(context, hold->handler());
//   options.pools_opened = [hold](Result<void> opened) { hold->open(std::move(opened)); };

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "app/window/page_call.h"
#include "util/error.h"

namespace qb::app {

class CommandHold : public std::enable_shared_from_this<CommandHold> {
 public:
  // Runs a job on the thread the handler is called on (the window's).
  using Post = std::function<void(std::function<void()>)>;

  static std::shared_ptr<CommandHold> make(shell::CommandHandler handler, Post post);

  // What the window and the browser bridge call, on the thread `post` runs on.
  shell::CommandHandler handler();

  // Any thread; the first outcome counts. Once the pool is registered the
  // held calls run; when start-up could not register it, each held call is
  // answered with start-up's own error instead of waiting for ever. Later
  // calls go straight to the handler either way.
  void open(Result<void> outcome);

 private:
  CommandHold(shell::CommandHandler handler, Post post)
      : handler_(std::move(handler)), post_(std::move(post)) {}
  void take(std::shared_ptr<shell::PageCall> call);
  void release(const Result<void>& outcome);

  shell::CommandHandler handler_;
  Post post_;
  std::atomic<bool> opening_{false};
  // The handler's thread only.
  bool open_ = false;
  std::vector<std::shared_ptr<shell::PageCall>> held_;
};

}  // namespace qb::app
