#include "core/mcp/http_post.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace qb::mcp {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bodies larger than this are not a bridge answer.
constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;

std::string describe(std::string_view what, const boost::system::error_code& ec) {
  return std::string(what) + ": " + ec.message();
}

}  // namespace

HttpClient::Outcome HttpClient::post(std::uint16_t port, std::string_view path,
                                     std::string_view bearer, std::string_view body,
                                     bool read_error_bodies) const {
  Outcome out;
  asio::io_context io;
  tcp::socket socket(io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);

  std::optional<boost::system::error_code> connected;
  socket.async_connect(endpoint, [&](const boost::system::error_code& ec) { connected = ec; });
  if (options_.connect_timeout)
    io.run_for(*options_.connect_timeout);
  else
    io.run();
  if (!connected) {
    boost::system::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    out.failure = {HttpFailure::Kind::Connect,
                   "error trying to connect: connection timed out after " +
                       std::to_string(options_.connect_timeout->count()) + " ms"};
    return out;
  }
  if (*connected) {
    out.failure = {HttpFailure::Kind::Connect, describe("error trying to connect", *connected)};
    return out;
  }

  http::request<http::string_body> request{http::verb::post, std::string(path), 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::authorization, "Bearer " + std::string(bearer));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "*/*");
  request.body() = std::string(body);
  request.prepare_payload();

  boost::system::error_code ec;
  http::write(socket, request, ec);
  if (ec) {
    out.failure = {HttpFailure::Kind::Other, describe("error sending request", ec)};
    return out;
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  http::read_header(socket, buffer, parser, ec);
  if (ec) {
    out.failure = {HttpFailure::Kind::Other, describe("error reading response", ec)};
    return out;
  }
  HttpAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  const bool success = answer.status >= 200 && answer.status <= 299;
  if (success || read_error_bodies) {
    http::read(socket, buffer, parser, ec);
    if (ec)
      answer.body_error = describe("error reading a body from connection", ec);
    else
      answer.body = std::move(parser.get().body());
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  out.answer = std::move(answer);
  return out;
}

}  // namespace qb::mcp
