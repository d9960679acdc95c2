/*
 * Performs an HTTP request with a blocking curl transfer on a pool thread while coroutines consume
 * the response. send_streaming validates the request, submits run_transfer and waits for the
 * status; the curl callbacks then pass the body on, either as pieces through a channel or straight
 * into a sink. Both sides share one Transfer, whose mutex and condition variable hold the worker
 * back until the consumer has chosen a mode and there is room. Stopping is cooperative: abort sets
 * a flag that the callbacks check, and curl then ends the transfer.
 */
#include "util/http/streaming_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "util/http/environment_proxy.h"
#include "util/rt/channel.h"
#include "util/rt/notify.h"
#include "util/rt/one_shot.h"
#include "util/rt/runtime.h"

namespace qb::http {

struct StreamingResponse::Transfer {
  // How the body is taken: nothing is handed on until the consumer chose.
  enum class Mode { Undecided, Pieces, Sink };

  // Guards mode, sink and buffered. The condition variable serves two waits, for the consumer's
  // choice and for buffer space, hence notify_all throughout.
  std::mutex mutex;
  std::condition_variable room;
  std::size_t buffered = 0;
  std::size_t cap = 0;
  std::chrono::milliseconds idle{0};
  std::atomic<bool> aborted{false};
  // Unbounded because on_body enforces the limit itself, in bytes, before it sends; the channel
  // would count pieces.
  rt::Channel<BodyPiece> pieces{rt::Channel<BodyPiece>::kUnbounded};
  // Under the mutex.
  Mode mode = Mode::Undecided;
  std::shared_ptr<BodySink> sink;
  // Sink mode: when a byte last arrived, and whether the sink is busy with a
  // piece (a sink held back by its own reader is not an idle transfer).
  std::atomic<std::chrono::steady_clock::rep> last_byte{0};
  std::atomic<bool> in_sink{false};
  // Set once the sink's end has returned.
  rt::AsyncEvent ended;
  // Producer side only.
  std::optional<rt::OneShot<Result<int>>::Sender> head;
  bool refused_status = false;
  CURL* curl = nullptr;

  // Taking the mutex after setting the flag closes a gap: a worker that has just tested its wait
  // condition is either already asleep and gets woken, or tests again and sees the flag.
  void abort() {
    aborted.store(true);
    std::lock_guard lock(mutex);
    room.notify_all();
  }

  // The first choice holds. next() calls this each time, which changes nothing after the first
  // call, and a sink offered after next() is ignored.
  void choose(Mode chosen, std::shared_ptr<BodySink> taker = nullptr) {
    std::lock_guard lock(mutex);
    if (mode != Mode::Undecided) return;
    mode = chosen;
    sink = std::move(taker);
    room.notify_all();
  }

  // The consumer's choice; Undecided when the transfer was stopped first.
  Mode chosen_mode() {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return mode != Mode::Undecided || aborted.load(); });
    return mode;
  }

  void note_byte() {
    last_byte.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
  }

  // The exchange empties head, so one outcome at most is sent. run_transfer later reads an empty
  // head as proof that a final response head arrived.
  void send_head(Result<int> outcome) {
    if (head) std::move(*std::exchange(head, std::nullopt)).send(std::move(outcome));
  }
};

namespace {

using Transfer = StreamingResponse::Transfer;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Error transport_error(std::string why, ErrorKind kind = ErrorKind::Io) {
  return Error(kind, "The request could not be sent, or no response arrived.", std::move(why));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // The empty line ends a header block, so the status code is final for that block.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // An interim 1xx head is followed by the real one.
    if (code >= 200) {
      // Redirects are not followed, so a 302 counts as refused just like a 404: the status is
      // reported, the body is not.
      t->refused_status = code > 299;
      t->send_head(static_cast<int>(code));
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The body of a refused request is never read.
  if (t->refused_status || t->aborted.load()) return CURL_WRITEFUNC_ERROR;
  // Blocks the pool thread until the consumer calls next() or deliver_to(), or the transfer is
  // aborted.
  const Transfer::Mode mode = t->chosen_mode();
  if (mode == Transfer::Mode::Undecided) return CURL_WRITEFUNC_ERROR;
  if (mode == Transfer::Mode::Sink) {
    t->in_sink.store(true);
    const bool more = t->sink->data(std::string_view(data, n));
    // Stamped after the sink returns, so the idle limit is counted from there and not from when
    // the piece reached it.
    t->note_byte();
    t->in_sink.store(false);
    return more && !t->aborted.load() ? n : CURL_WRITEFUNC_ERROR;
  }
  {
    std::unique_lock lock(t->mutex);
    // With a cap of 1000, 600 bytes buffered and 500 arriving, the worker waits. The buffered == 0
    // case admits a piece larger than the whole cap, which would otherwise wait forever.
    t->room.wait(
        lock, [&] { return t->aborted.load() || t->buffered == 0 || t->buffered + n <= t->cap; });
    if (t->aborted.load()) return CURL_WRITEFUNC_ERROR;
    t->buffered += n;
  }
  t->pieces.try_send(BodyPiece{BodyPiece::Kind::Data, std::string(data, n)});
  return n;
}

// Curl calls this regularly even when no data flows, so an abort also ends a stalled transfer; a
// non-zero result makes curl stop.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->aborted.load() ? 1 : 0;
}

void run_transfer(std::shared_ptr<Transfer> t, StreamRequest request) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) {
    // No response object exists yet, so the failed head is all the caller needs to learn of this.
    t->send_head(std::unexpected(transport_error("curl_easy_init failed")));
    t->pieces.close();
    return;
  }
  t->curl = curl;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  // No 100-continue round trip before the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* pins = nullptr;
  // Builds curl's HOST:PORT:ADDRESS[,ADDRESS] form. An address containing a colon is IPv6 and gets
  // brackets, which keep its colons apart from the separators.
  for (const auto& pin : request.pinned_hosts) {
    std::string entry = fmt::format("{}:{}:", pin.host, pin.port);
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
      const std::string& address = pin.addresses[i];
      if (i > 0) entry += ',';
      entry += address.find(':') == std::string::npos ? address : "[" + address + "]";
    }
    pins = curl_slist_append(pins, entry.c_str());
  }
  char errors[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  use_environment_proxy(curl, request.url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this curl may use signals for timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Keeps the headers of a proxy's CONNECT reply out of on_header, which would otherwise see the
  // end of a head that is not the server's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (pins) curl_easy_setopt(curl, CURLOPT_RESOLVE, pins);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  if (request.method == "POST") {
    // Curl keeps this pointer without copying, so request must stay alive and unchanged until the
    // perform call returns. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    // Setting POSTFIELDS alone would turn the request into a POST; the custom name keeps the
    // intended method on the wire. A GET never reaches this branch, so its body is not sent.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, t.get());

  const CURLcode rc = curl_easy_perform(curl);
  // The error buffer has the more specific text but may be left empty, in which case the general
  // text for the code is used.
  const std::string why = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(rc));
  // A head still unsent means no final status arrived, so the failure goes to send_streaming
  // rather than into the body.
  if (t->head) {
    t->send_head(std::unexpected(
        transport_error(why, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Io)));
  } else if (!t->refused_status) {
    // Skipped for a refused status, where on_body itself makes curl fail. The consumer then finds
    // the channel closed, which next_piece reports as End.
    BodyPiece last{BodyPiece::Kind::End, {}};
    if (rc != CURLE_OK)
      last = BodyPiece{BodyPiece::Kind::Error,
                       t->aborted.load() ? std::string("the transfer was stopped") : why};
    // A body without a byte ends before the consumer chose how to take it.
    const Transfer::Mode mode = t->chosen_mode();
    if (mode == Transfer::Mode::Sink)
      t->sink->end(last.kind, last.data);
    else if (mode == Transfer::Mode::Pieces)
      t->pieces.try_send(std::move(last));
  }
  t->pieces.close();
  // Set after the sink's end call, so finished() cannot report completion while the sink is still
  // being told of it.
  t->ended.set();
  t->curl = nullptr;
  // The handle refers to both lists, so it is released before they are freed.
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(pins);
}

std::string idle_text(std::chrono::milliseconds idle) {
  return fmt::format("no data arrived for {} ms", idle.count());
}

// The idle limit here covers one wait for a piece, so time the consumer spends between calls does
// not count. A closed and drained channel yields End, so calling again after the end is harmless.
rt::Task<BodyPiece> next_piece(std::shared_ptr<Transfer> t) {
  auto received = co_await rt::with_timeout(t->pieces.receive(), t->idle);
  if (!received) {
    t->abort();
    co_return BodyPiece{BodyPiece::Kind::Error, idle_text(t->idle)};
  }
  if (!*received) co_return BodyPiece{BodyPiece::Kind::End, {}};
  BodyPiece piece = std::move(**received);
  if (piece.kind == BodyPiece::Kind::Data) {
    std::lock_guard lock(t->mutex);
    // Space is returned when the consumer takes the piece, not when it was queued; this is what
    // slows the worker to the consumer's pace.
    t->buffered -= piece.data.size();
    t->room.notify_all();
  }
  co_return piece;
}

// Sink mode: waits for the sink's end, or stops the transfer once no byte
// came for the idle limit.
rt::Task<std::optional<std::string>> wait_finished(std::shared_ptr<Transfer> t) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const Clock::time_point last{Clock::duration(t->last_byte.load(std::memory_order_relaxed))};
    // With a limit of 30000 ms and the last byte 12000 ms ago, left is 18000 ms. If the end does
    // not come within that time, the loop reads last_byte again, so newer bytes extend the wait.
    const auto left = last + t->idle - Clock::now();
    if (left <= Clock::duration::zero() && !t->in_sink.load()) {
      t->abort();
      co_return idle_text(t->idle);
    }
    // A sink held up by its reader is looked at again an idle limit later.
    const Clock::duration wait = left > Clock::duration::zero() ? left : Clock::duration(t->idle);
    if (co_await rt::with_timeout(t->ended.wait(), wait)) co_return std::nullopt;
  }
}

// Stops the transfer when the wait for the head is given up.
struct AbortUnlessKept {
  std::shared_ptr<Transfer> transfer;
  // A null pointer means the response was kept and nothing is stopped.
  ~AbortUnlessKept() {
    if (transfer) transfer->abort();
  }
};

}  // namespace

// Refusing control characters other than tab keeps CR and LF out, so a value cannot start a header
// line of its own. Bytes from 0x80 up are allowed in values but not in names.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_token_char(c)) return false;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

StreamingResponse::StreamingResponse(std::shared_ptr<Transfer> transfer, int status)
    : transfer_(std::move(transfer)), status_(status) {}

// The worker holds its own reference to the Transfer, so it can outlive this object; the abort
// wakes it if it is waiting for a choice or for room.
StreamingResponse::~StreamingResponse() {
  abort();
}

void StreamingResponse::abort() {
  if (transfer_) transfer_->abort();
}

boost::asio::awaitable<BodyPiece> StreamingResponse::next() {
  // This is a plain function, so the choice is made at the call, before the returned awaitable is
  // awaited.
  transfer_->choose(Transfer::Mode::Pieces);
  return next_piece(transfer_);
}

void StreamingResponse::deliver_to(std::shared_ptr<BodySink> sink) {
  // last_byte starts at 0, which wait_finished would take for a limit long past. Stamping before
  // the choice starts the idle clock now, so this call must come before finished().
  transfer_->note_byte();
  transfer_->choose(Transfer::Mode::Sink, std::move(sink));
}

boost::asio::awaitable<std::optional<std::string>> StreamingResponse::finished() {
  return wait_finished(transfer_);
}

boost::asio::awaitable<Result<std::unique_ptr<StreamingResponse>>> send_streaming(
    StreamRequest request) {
  for (const auto& [name, value] : request.headers) {
    if (!valid_header(name, value))
      co_return std::unexpected(transport_error("a request header is not valid for HTTP"));
  }
  // A pin without an address would leave the lookup to the resolver after all.
  for (const auto& pin : request.pinned_hosts) {
    if (pin.addresses.empty())
      co_return std::unexpected(transport_error("pinned host " + pin.host + " has no address"));
  }
  auto transfer = std::make_shared<Transfer>();
  transfer->cap = std::max<std::size_t>(request.max_buffered_bytes, 1);
  transfer->idle = request.idle_limit;
  auto [head_tx, head_rx] = rt::OneShot<Result<int>>::make();
  transfer->head.emplace(std::move(head_tx));
  // Covers the error returns below and also a caller that drops this coroutine while it is
  // suspended.
  AbortUnlessKept guard{transfer};

  // Copied because request is moved into the job before the wait below needs the limit.
  const auto idle = request.idle_limit;
  auto job = [transfer, request = std::move(request)]() mutable {
    run_transfer(std::move(transfer), std::move(request));
  };
  rt::Runtime::current().blocking().submit(std::move(job));

  // The limit runs from submission, so it includes waiting for a pool thread, connecting and
  // sending the request body.
  auto head = co_await rt::with_timeout(head_rx.wait(), idle);
  if (!head) co_return std::unexpected(transport_error(idle_text(idle), ErrorKind::Timeout));
  if (!*head) co_return std::unexpected(transport_error("the transfer ended without a response"));
  Result<int> status = std::move(**head);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // Disarms the guard; from here the StreamingResponse destructor is what stops the transfer.
  guard.transfer.reset();
  co_return std::make_unique<StreamingResponse>(std::move(transfer), *status);
}

}  // namespace qb::http
