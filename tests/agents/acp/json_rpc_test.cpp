// The JSON-RPC client over a pair of real pipes, with the test playing the
// peer line by line: answers matched by id in any order, errors, peer
// requests answered or refused, notifications never answered, and a peer
// whose output ends.

#include "agents/acp/json_rpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::acp {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;
using rt::Task;

// The peer's ends: what the client wrote, and where the peer writes.
struct Peer {
  // Both ends are optional because the fixture fills them only once the pipes exist, and because
  // resetting `to_client` is how a test ends the peer's output.
  std::optional<process::LineReader> from_client;
  std::optional<asio::writable_pipe> to_client;
};

class JsonRpcTest : public ::testing::Test {
 public:
  JsonRpcTest() {
    // `down` carries lines from the client to the peer and `up` the other way; index 0 is the read
    // end and 1 the write end. Each descriptor goes to one asio object, which owns and closes it.
    // Swapping two of them leaves a side waiting on its own output.
    int down[2], up[2];
    EXPECT_EQ(::pipe2(down, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_EQ(::pipe2(up, O_CLOEXEC | O_NONBLOCK), 0);
    auto ex = rt_.executor();
    conn_ = JsonRpcConnection::make(process::LineReader(asio::readable_pipe(ex, up[0])),
                                    asio::writable_pipe(ex, down[1]), "test");
    peer_->from_client.emplace(asio::readable_pipe(ex, down[0]));
    peer_->to_client.emplace(ex, up[1]);
  }

  // The shared pointer is taken by value so that the coroutine's frame keeps the peer alive while
  // it waits. An early end throws, which fails the test instead of passing for an empty line.
  static Task<bj::object> read(std::shared_ptr<Peer> peer) {
    auto line = co_await peer->from_client->next();
    if (!line) throw std::runtime_error("the client closed");
    co_return bj::parse(*line).as_object();
  }
  // The line is taken by value because the buffer only points into it: it must live in this frame
  // until the write is done. The newline is what ends a message for the reader.
  static Task<void> write(std::shared_ptr<Peer> peer, std::string line) {
    line.push_back('\n');
    auto op = asio::async_write(*peer->to_client, asio::buffer(line), asio::use_awaitable);
    co_await std::move(op);
  }

  // Declared first and so destroyed last, after the fixture has let go of the connection and the
  // pipes that use its executor.
  rt::Runtime rt_{2};
  std::shared_ptr<JsonRpcConnection> conn_;
  std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
};

TEST_F(JsonRpcTest, AnswersAreMatchedToTheirRequestsInAnyOrder) {
  auto run = [](std::shared_ptr<JsonRpcConnection> conn,
                std::shared_ptr<Peer> peer) -> Task<std::vector<std::string>> {
    auto first = conn->request("first", bj::object{{"n", 1}});
    auto second = conn->request("second", bj::object{{"n", 2}});
    auto play = [](std::shared_ptr<Peer> peer) -> Task<void> {
      // The peer takes the first line it reads for the request `first`, so the expectations also
      // rest on the two being sent in that order. The ids are echoed from what was read, never
      // assumed.
      auto ra = read(peer);
      auto a = co_await std::move(ra);
      auto rb = read(peer);
      auto b = co_await std::move(rb);
      EXPECT_EQ(a.at("jsonrpc"), "2.0");
      // The second one first, then an error for the first one.
      {
        auto w = write(peer, R"({"jsonrpc":"2.0","id":)" + bj::serialize(b.at("id")) +
                                 R"(,"result":{"ok":2}})");
        co_await std::move(w);
      }
      {
        auto w =
            write(peer, R"({"jsonrpc":"2.0","id":)" + bj::serialize(a.at("id")) +
                            R"(,"error":{"code":-32002,"message":"no session","data":{"s":1}}})");
        co_await std::move(w);
      }
    }(peer);
    auto serve = conn->serve();
    rt::spawn_detached("peer", std::move(play));
    // `serve` has to run beside the requests, since it reads their answers. It would go on until
    // the peer's output ends; `||` cancels it once both requests are done, and index 1 is then
    // their pair of results.
    auto all = co_await (std::move(serve) || (std::move(first) && std::move(second)));
    auto [one, two] = std::move(std::get<1>(all));
    std::vector<std::string> out;
    out.push_back(one ? bj::serialize(*one) : render_rpc_error(one.error()));
    out.push_back(two ? bj::serialize(*two) : render_rpc_error(two.error()));
    co_return out;
  };
  auto answers = rt::test::run_within(rt_, run(conn_, peer_));
  EXPECT_EQ(answers[0], R"(no session (code -32002); data: {"s":1})");
  EXPECT_EQ(answers[1], R"({"ok":2})");
}

TEST_F(JsonRpcTest, PeerRequestsAreAnsweredOrRefusedAndNotificationsNever) {
  // The handler holds this by reference, so it must outlive the run; it is read only after
  // `run_within` has returned.
  std::vector<std::string> notified;
  conn_->on_notification([&notified](const std::string& method, const bj::value&) -> Task<bool> {
    notified.push_back(method);
    co_return true;
  });
  conn_->on_request("echo", [](bj::value params) -> Task<RpcAnswer> { co_return params; });
  auto run = [](std::shared_ptr<JsonRpcConnection> conn,
                std::shared_ptr<Peer> peer) -> Task<std::vector<bj::object>> {
    auto play = [](std::shared_ptr<Peer> peer) -> Task<std::vector<bj::object>> {
      {
        auto w = write(peer, R"({"jsonrpc":"2.0","method":"session/update","params":{}})");
        co_await std::move(w);
      }
      {
        // A line that isn't JSON must not stop the serving or draw a reply: the two requests after
        // it still get theirs.
        auto w = write(peer, "not json at all");
        co_await std::move(w);
      }
      {
        auto w =
            write(peer, R"({"jsonrpc":"2.0","id":"a","method":"fs/read_text_file","params":{}})");
        co_await std::move(w);
      }
      {
        auto w = write(peer, R"({"jsonrpc":"2.0","id":7,"method":"echo","params":{"x":1}})");
        co_await std::move(w);
      }
      // Two reads for four lines sent. A reply to the notification or to the bad line would arrive
      // first and take the place of an expected answer.
      std::vector<bj::object> got;
      {
        auto r = read(peer);
        got.push_back(co_await std::move(r));
      }
      {
        auto r = read(peer);
        got.push_back(co_await std::move(r));
      }
      co_return got;
    }(peer);
    auto serve = conn->serve();
    auto done = co_await (std::move(serve) || std::move(play));
    co_return std::move(std::get<1>(done));
  };
  auto answers = rt::test::run_within(rt_, run(conn_, peer_));
  ASSERT_EQ(answers.size(), 2u);
  // The ids return in their own JSON types, the string "a" and the number 7. A method without a
  // handler gets the JSON-RPC code -32601, with its name in the data.
  EXPECT_EQ(
      bj::serialize(answers[0]),
      R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found","data":{"method":"fs/read_text_file"}}})");
  EXPECT_EQ(bj::serialize(answers[1]), R"({"jsonrpc":"2.0","id":7,"result":{"x":1}})");
  EXPECT_EQ(notified, std::vector<std::string>{"session/update"});
}

TEST_F(JsonRpcTest, EndOfThePeersOutputFailsOpenAndLaterRequests) {
  auto run = [](std::shared_ptr<JsonRpcConnection> conn,
                std::shared_ptr<Peer> peer) -> Task<std::vector<std::string>> {
    auto open = conn->request("initialize", bj::object{});
    auto close = [](std::shared_ptr<Peer> peer) -> Task<void> {
      // The request is read before the pipe is closed, so it has been sent and is open when the
      // output ends.
      auto r = read(peer);
      co_await std::move(r);
      // This destroys the only write end of the pipe, which the client sees as the end of its
      // input.
      peer->to_client.reset();
    }(peer);
    auto serve = conn->serve();
    // The right side must finish first here too: `std::get<1>` throws if `serve` wins. So the open
    // request has to be failed by the time `serve` returns.
    auto first = co_await (std::move(serve) || (std::move(open) && std::move(close)));
    auto answer = std::move(std::get<1>(first));
    // Asked after the end, with no `serve` running and no peer to reply, this must fail by itself
    // with the same message and not wait.
    auto later_op = conn->request("session/new", bj::object{});
    auto later = co_await std::move(later_op);
    std::vector<std::string> out;
    out.push_back(answer ? "answered" : answer.error().message);
    out.push_back(later ? "answered" : later.error().message);
    // The error has no code, which tells a lost connection from an error the peer sent.
    out.push_back(conn->closed() && !answer.error().code ? "closed" : "open");
    co_return out;
  };
  auto texts = rt::test::run_within(rt_, run(conn_, peer_));
  EXPECT_EQ(texts, (std::vector<std::string>{"the ACP agent closed its output",
                                             "the ACP agent closed its output", "closed"}));
}

}  // namespace
}  // namespace qb::agents::acp
