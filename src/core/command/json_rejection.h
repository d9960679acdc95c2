#pragma once
// Handlers that reject with a JSON value of their own (a {reason, sentence}
// record, say) instead of an error sentence return std::expected<T, E> with a
// record E. The command table finds this overload when it sends the result
// (include this header beside the handler's declaration).

#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>

#include "core/command/invocation.h"
#include "util/error.h"
#include "util/json/codec.h"
#include "util/json/write.h"

namespace qb::cmd {

template <class T, class E>
requires(!std::is_same_v<E, Error>) void send_result(Reply& reply, std::expected<T, E>& result,
                                                     std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  json::Writer w(out);
  if (!result) {
    json::Codec<E>::encode(w, result.error());
    reply.error_json(std::move(out));
    return;
  }
  json::Codec<T>::encode(w, *result);
  reply.ok(std::move(out));
}

}  // namespace qb::cmd
