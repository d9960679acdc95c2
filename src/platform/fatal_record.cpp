#include "platform/fatal_record.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace qb::platform {

namespace {

// Filled once at installation, before any handler can read it: the signal
// path may only read memory that is already there.
char g_record_path[PATH_MAX] = {};
std::atomic<bool> g_has_record_path{false};
std::terminate_handler g_previous_terminate = nullptr;
// A terminate handler ends in abort(): its SIGABRT must not add a second record.
std::atomic<bool> g_ending{false};

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr std::string_view kUnknownLocation = "panicked at an unknown location";

// Async-signal-safe: system calls and stack memory only.
void thread_name_into(char (&out)[32]) noexcept {
  if (::syscall(SYS_gettid) == ::getpid()) {
    std::memcpy(out, "main", 5);
    return;
  }
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') {
    std::memcpy(out, "<unnamed>", 10);
    return;
  }
  std::memcpy(out, name, sizeof(name));
  out[16] = '\0';
}

// Async-signal-safe: open, write and close on a path prepared beforehand.
void write_record_bytes(const char* data, std::size_t size) noexcept {
  if (!g_has_record_path.load(std::memory_order_acquire)) return;
  int fd = ::open(g_record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

struct SignalText {
  const char* name;
  const char* meaning;
};

SignalText signal_text(int sig) noexcept {
  switch (sig) {
    case SIGSEGV:
      return {"SIGSEGV", "invalid memory access"};
    case SIGBUS:
      return {"SIGBUS", "bus error"};
    case SIGILL:
      return {"SIGILL", "illegal instruction"};
    case SIGFPE:
      return {"SIGFPE", "arithmetic exception"};
    case SIGABRT:
      return {"SIGABRT", "aborted"};
    default:
      return {"signal", "fatal signal"};
  }
}

void append_piece(char* buffer, std::size_t capacity, std::size_t& used,
                  const char* piece) noexcept {
  while (*piece != '\0' && used + 1 < capacity) buffer[used++] = *piece++;
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  if (!g_ending.exchange(true)) {
    char name[32];
    thread_name_into(name);
    const SignalText text = signal_text(sig);
    char record[256];
    std::size_t used = 0;
    for (const char* piece :
         {"[thread ", static_cast<const char*>(name),
          "] panicked at an unknown location:\nfatal signal ", text.name, " (", text.meaning, ")"})
      append_piece(record, sizeof(record), used, piece);
    record[used++] = '\n';
    write_record_bytes(record, used);
  }
  // End the process for certain. Handlers installed after ours (the web
  // view's script engine installs its own and passes on the signals it does
  // not own) would get a signal raised again here first and pass it back to
  // us, forever. So the default action is restored inside this handler, the
  // signal unblocked and raised: it ends the process before raise returns.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(sig);
  errno = saved_errno;
  ::_exit(128 + sig);
}

std::string exception_text(std::exception_ptr e) {
  if (!e) return "std::terminate was called";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("uncaught exception: {}", ex.what());
  } catch (...) {
    return "uncaught exception of a type that is not std::exception";
  }
}

[[noreturn]] void on_terminate() {
  if (!g_ending.exchange(true)) {
    try {
      append_fatal_record(
          fmt::format("{}:\n{}", kUnknownLocation, exception_text(std::current_exception())));
    } catch (...) {
      append_fatal_record(kUnknownLocation);
    }
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void report_description(const std::string& description) noexcept {
  append_fatal_record(description);
  try {
    std::fprintf(stderr, "thread '%s' %s\n", current_thread_name().c_str(), description.c_str());
    std::fflush(stderr);
  } catch (...) {
  }
}

void install_alt_stack() {
  // Without an alternate stack a stack overflow could not run the handler.
  static std::array<char, kAltStackSize> memory;
  stack_t stack{};
  stack.ss_sp = memory.data();
  stack.ss_size = memory.size();
  stack.ss_flags = 0;
  ::sigaltstack(&stack, nullptr);
}

}  // namespace

std::string panic_description(std::string_view message, const std::source_location& where) {
  std::string out =
      fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (!message.empty()) fmt::format_to(std::back_inserter(out), ":\n{}", message);
  return out;
}

std::string current_thread_name() {
  char name[32];
  thread_name_into(name);
  return name;
}

void append_fatal_record(std::string_view description) noexcept {
  try {
    std::string record = fmt::format("[thread {}] {}\n", current_thread_name(), description);
    write_record_bytes(record.data(), record.size());
  } catch (...) {
  }
}

void report_panic(std::string_view message, const std::source_location& where) noexcept {
  try {
    report_description(panic_description(message, where));
  } catch (...) {
  }
}

void report_exception(std::exception_ptr error) noexcept {
  try {
    report_description(fmt::format("{}:\n{}", kUnknownLocation, exception_text(error)));
  } catch (...) {
  }
}

int stop_with_fatal_record(std::string_view message, const std::source_location& where) {
  report_panic(message, where);
  return kFatalStopExitCode;
}

void install_fatal_record(const Result<std::filesystem::path>& logs_dir) {
  if (logs_dir) {
    const std::string path = (*logs_dir / kFatalRecordFileName).string();
    if (path.size() < sizeof(g_record_path)) {
      std::memcpy(g_record_path, path.c_str(), path.size() + 1);
      g_has_record_path.store(true, std::memory_order_release);
    }
  }
  std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous_terminate = previous;

  install_alt_stack();
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
}

}  // namespace qb::platform
