#pragma once
// Argument decoders: one per kind of handler parameter.
//
//   T                  required value under its key
//   std::optional<T>   optional value: absent or null gives none
//   State<T>           the managed object of type T (the key is only its name)
//   Channel            a "__CHANNEL__:<n>" text under its key
//   AppHandle          the application handle of the call (no key)

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/command/invocation.h"
#include "util/json/codec.h"
#include "util/json/record.h"

namespace qb::cmd {

// What every decoder receives.
struct ArgItem {
  std::string_view command;
  std::string_view key;
  const Message& message;
  const AccessEntries& access;
};

template <class T>
class State {
 public:
  explicit State(std::shared_ptr<T> object) : object_(std::move(object)) {}
  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }
  const std::shared_ptr<T>& shared() const { return object_; }

 private:
  std::shared_ptr<T> object_;
};

class Channel {
 public:
  Channel(std::uint64_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}
  std::uint64_t id() const { return id_; }

  template <class T>
  void send(const T& message) const {
    if (sink_) sink_->send(json::to_string(message));
  }
  void send_json(std::string json) const {
    if (sink_) sink_->send(std::move(json));
  }
  // Fails when the channel has no receiver any more.
  Result<void> try_send_json(std::string json) const {
    if (!sink_) return fail(ErrorKind::Unavailable, "the channel is closed");
    return sink_->try_send(std::move(json));
  }

 private:
  std::uint64_t id_;
  std::shared_ptr<ChannelSink> sink_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  const ManagedState& state() const { return shell_->state(); }
  Shell& shell() const { return *shell_; }

 private:
  std::shared_ptr<Shell> shell_;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

namespace detail {

// The reasons the value decoders give, before they become the invalid-args text.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string no_name_reason(std::string_view command);
std::string bytes_reason(std::string_view command, std::string_view key);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string unregistered_state(std::string_view key, std::string_view command);
std::string invalid_channel(const json::Value& received);

// The member under the item's key; null when absent. Fails with the
// invalid-args text for a byte body or, when `required`, an empty key.
std::expected<const json::Value*, std::string> member(const ArgItem& item, bool required);

template <class T>
std::expected<T, std::string> decode_member(const ArgItem& item, const json::Value& v) {
  const auto& doc = std::get<json::Document>(item.message.args);
  json::Decoder d(&doc.duplicates);
  auto scope = d.enter(item.key);
  T out{};
  if (!json::Codec<T>::decode(v, out, d))
    return std::unexpected(invalid_args(item.key, item.command, d.failure().message));
  return out;
}

}  // namespace detail

template <class T>
struct ArgDecoder {
  static std::expected<T, std::string> decode(const ArgItem& item) {
    auto m = detail::member(item, true);
    if (!m) return std::unexpected(std::move(m).error());
    if (!*m)
      return std::unexpected(detail::invalid_args(
          item.key, item.command, detail::missing_key_reason(item.command, item.key)));
    return detail::decode_member<T>(item, **m);
  }
};

template <class T>
struct ArgDecoder<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const ArgItem& item) {
    auto m = detail::member(item, false);
    if (!m) return std::unexpected(std::move(m).error());
    if (!*m || (*m)->is_null()) return std::optional<T>();
    auto v = detail::decode_member<T>(item, **m);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
struct ArgDecoder<State<T>> {
  static std::expected<State<T>, std::string> decode(const ArgItem& item) {
    std::shared_ptr<T> object;
    if (item.message.shell) object = item.message.shell->state().template get<T>();
    if (!object) return std::unexpected(detail::unregistered_state(item.key, item.command));
    return State<T>(std::move(object));
  }
};

template <>
struct ArgDecoder<Channel> {
  static std::expected<Channel, std::string> decode(const ArgItem& item);
};

template <>
struct ArgDecoder<AppHandle> {
  static std::expected<AppHandle, std::string> decode(const ArgItem& item) {
    return AppHandle(item.message.shell);
  }
};

// The front end's (TypeScript) type of a decoded value, as the catalogue
// writes it: a record by its name (the catalogue declares its members),
// "unknown" for a type the front end cannot be told simply.
template <class T>
struct ArgType {
  static std::string name() {
    if constexpr (std::is_same_v<T, std::string>)
      return "string";
    else if constexpr (std::is_same_v<T, bool>)
      return "boolean";
    else if constexpr (std::is_arithmetic_v<T>)
      return "number";
    else if constexpr (json::Record<T>)
      return std::string(json::Codec<T>::layout.name);
    else
      return "unknown";
  }
};
template <class T>
struct ArgType<std::vector<T>> {
  static std::string name() { return ArgType<T>::name() + "[]"; }
};
// A record member that may be null.
template <class T>
struct ArgType<std::optional<T>> {
  static std::string name() { return ArgType<T>::name() + "|null"; }
};

// The records a handler's parameters read, by name, each with its members as
// the catalogue writes them: "member:type", "member?:type" when it may be left
// out, in declaration order.
using ArgRecords = std::map<std::string, std::string, std::less<>>;

template <class T>
void arg_records(ArgRecords& out) {
  if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    if constexpr (std::is_same_v<T, std::optional<typename T::value_type>> ||
                  std::is_same_v<T, std::vector<typename T::value_type>>)
      arg_records<typename T::value_type>(out);
  } else if constexpr (json::Record<T>) {
    static constexpr auto layout = json::Codec<T>::layout;
    const std::string name(layout.name);
    if (out.contains(name)) return;
    out[name];  // entered first, so that a record holding itself ends
    std::string members;
    auto one = [&](const auto& f) {
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
      members += (members.empty() ? "" : " ") + std::string(f.name) +
                 (f.presence == json::Presence::Required ? ":" : "?:") + ArgType<M>::name();
      arg_records<M>(out);
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, layout.fields);
    out[name] = std::move(members);
  }
}
template <>
struct ArgType<Channel> {
  static std::string name() { return "Channel<unknown>"; }
};

// How a parameter appears among the catalogue's argument keys: "key:type",
// "key?:type" when optional, nothing when it reads no key.
template <class P>
struct ArgKey {
  static std::string describe(std::string_view key) {
    return std::string(key) + ":" + ArgType<P>::name();
  }
};
template <class T>
struct ArgKey<std::optional<T>> {
  static std::string describe(std::string_view key) {
    return std::string(key) + "?:" + ArgType<T>::name();
  }
};
template <class T>
struct ArgKey<State<T>> {
  static std::string describe(std::string_view) { return {}; }
};
template <>
struct ArgKey<AppHandle> {
  static std::string describe(std::string_view) { return {}; }
};

}  // namespace qb::cmd
