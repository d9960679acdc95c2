/*
 * Finds a command argument in the call's message, decodes channel arguments and words the failures
 * shared by the argument decoders. A decoder first asks member for the value under its key, then
 * checks and converts it, returning any failure as text rather than throwing. Most texts are built
 * in two steps: a reason, then the invalid-args sentence around it.
 */
#include "core/command/args.h"

#include <boost/json/value.hpp>

#include <charconv>

#include "util/json/write.h"

namespace qb::cmd {

namespace detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string no_name_reason(std::string_view command) {
  return fmt::format("command {} has an argument with no name with a non-optional value", command);
}

std::string bytes_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string unregistered_state(std::string_view key, std::string_view command) {
  return fmt::format(
      "state `{}` of command `{}` was never registered with the application at start-up", key,
      command);
}

std::string invalid_channel(const json::Value& received) {
  // A string is shown without JSON quotes; other values appear as their JSON text.
  std::string shown = received.is_string()
                          ? std::string(received.get_string().data(), received.get_string().size())
                          : json::to_text(received);
  return fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", shown,
                     kChannelPrefix);
}

std::expected<const json::Value*, std::string> member(const ArgItem& item, bool required) {
  // The empty key is tested before the body's kind, so a required argument without a name gets
  // this reason even when the body is bytes.
  if (required && item.key.empty())
    return std::unexpected(invalid_args(item.key, item.command, no_name_reason(item.command)));
  const auto* doc = std::get_if<json::Document>(&item.message.args);
  if (!doc)
    return std::unexpected(
        invalid_args(item.key, item.command, bytes_reason(item.command, item.key)));
  const auto* obj = doc->root.if_object();
  // A body that is not an object is treated like an absent key: an optional argument becomes none
  // and a required one reports a missing key.
  if (!obj) return nullptr;
  return obj->if_contains(boost::json::string_view(item.key.data(), item.key.size()));
}

}  // namespace detail

std::expected<Channel, std::string> ArgDecoder<Channel>::decode(const ArgItem& item) {
  auto m = detail::member(item, true);
  if (!m) return std::unexpected(std::move(m).error());
  if (!*m)
    return std::unexpected(detail::invalid_args(
        item.key, item.command, detail::missing_key_reason(item.command, item.key)));
  // A JSON null under the key is present, not missing, so it is refused as an invalid channel
  // value.
  const json::Value& v = **m;
  if (!v.is_string()) return std::unexpected(detail::invalid_channel(v));
  std::string_view text(v.get_string().data(), v.get_string().size());
  if (!text.starts_with(kChannelPrefix)) return std::unexpected(detail::invalid_channel(v));
  std::string_view digits = text.substr(kChannelPrefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole rest must be one number that fits 64 bits: "__CHANNEL__:42" gives 42, while
  // "__CHANNEL__:", "__CHANNEL__:42x" and "__CHANNEL__:-1" are refused, as is an overflowing
  // number.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(detail::invalid_channel(v));
  // Without a shell the sink stays null and decoding still succeeds; sending on such a channel
  // does nothing, and try_send_json reports it closed.
  std::shared_ptr<ChannelSink> sink;
  if (item.message.shell) sink = item.message.shell->channel(id);
  return Channel(id, std::move(sink));
}

}  // namespace qb::cmd
