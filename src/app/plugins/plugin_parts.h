#pragma once
// What the plug-ins of plugin_host.h share: the call's arguments, the table
// of resources the page holds by number, and one entry point per plug-in.
// Each entry point answers with the reply's JSON text or one sentence.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/plugins/plugin_host.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::plugins {

// The arguments of one call, with the refusals of a missing or mistyped one.
class Args {
 public:
  explicit Args(boost::json::object object) : object_(std::move(object)) {}
  static Args parse(std::string_view json);

  const boost::json::value* get(std::string_view key) const { return object_.if_contains(key); }
  Result<std::string> text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  // False when absent.
  bool flag(std::string_view key) const;
  bool nested_flag(std::string_view object_key, std::string_view key) const;
  Result<std::uint64_t> rid() const;
  // The channel a "__CHANNEL__:<id>" argument names.
  Result<std::uint64_t> channel(std::string_view key) const;

 private:
  boost::json::object object_;
};

// Something the page holds open by number until it closes it.
class Resource {
 public:
  virtual ~Resource() = default;
  // Called once, when the page closes it or the host goes.
  virtual void close() {}
};

class Resources {
 public:
  std::uint64_t add(std::shared_ptr<Resource> resource);
  template <class T>
  std::shared_ptr<T> get(std::uint64_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // False when no resource has that number.
  bool close(std::uint64_t rid);
  void close_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Resource>> items_;
  std::uint64_t next_ = 1;
};

Error refused(std::string sentence);
std::string json_text(const boost::json::value& value);
std::string json_quoted(std::string_view text);

struct SqlState;
std::shared_ptr<SqlState> make_sql_state(std::shared_ptr<db::PoolRegistry> pools);
rt::Task<Result<std::string>> sql_call(std::shared_ptr<SqlState> state, std::string op, Args args);

struct StoreState;
std::shared_ptr<StoreState> make_store_state(
    std::function<Result<std::filesystem::path>()> store_dir);
rt::Task<Result<std::string>> store_call(std::shared_ptr<StoreState> state,
                                         std::shared_ptr<Resources> resources, std::string op,
                                         Args args);

rt::Task<Result<std::string>> fs_call(std::shared_ptr<Resources> resources,
                                      context::PathScope scope, std::string op, Args args,
                                      std::shared_ptr<shell::PageCall> call);

rt::Task<Result<std::string>> opener_call(context::CallScope scope, std::string op, Args args);
rt::Task<Result<std::string>> shell_call(context::CallScope scope, std::string op, Args args);

}  // namespace qb::plugins
