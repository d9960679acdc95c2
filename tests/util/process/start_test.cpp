#include "util/process/start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qb::process {
namespace {

// Starts /bin/true with its output thrown away and waits for its end.
void start_true_and_wait(int& status) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  char* envp[] = {nullptr};
  StartOptions options;
  options.program = program;
  options.argv = argv;
  options.envp = envp;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  options.stdout_fd = null;
  options.stderr_fd = null;
  pid_t pid = -1;
  ASSERT_EQ(start_program(options, pid), 0);
  ::close(null);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

void run_true_to_its_end() {
  int status = 0;
  start_true_and_wait(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The child's stack is mapped for the start and unmapped after it; memory
// mapped there next (the database's shared index, say) must read as sound
// memory to AddressSanitizer, not as the child's stack frames.
TEST(StartProgram, LeavesNoStackMarksWhereTheChildsStackWas) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only an AddressSanitizer build marks stack frames";
#else
  int status = 0;
  start_true_and_wait(status);
  // The kernel hands the range just unmapped to the next mapping of its size.
  constexpr std::size_t kSize = 64 * 1024;
  void* next = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(next, MAP_FAILED);
  EXPECT_EQ(__asan_region_is_poisoned(next, kSize), nullptr);
  ::munmap(next, kSize);
#endif
}


// The child shares this process's memory until its exec, so nothing it does
// there may change this process's state: a process with threads goes on
// starting threads (ThreadSanitizer refuses to once it believes the process
// forked), and its signal handlers still run.
TEST(StartProgram, LeavesThisProcessAbleToStartThreadsAndItsHandlersInPlace) {
  std::atomic<bool> stop{false};
  std::thread busy([&] { stop.wait(false); });
  static std::atomic<int> caught{0};
  struct sigaction handler {}, previous {};
  handler.sa_handler = [](int) { caught.fetch_add(1); };
  ::sigemptyset(&handler.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);

  run_true_to_its_end();

  std::atomic<bool> ran{false};
  std::thread after([&] { ran = true; });
  after.join();
  EXPECT_TRUE(ran);
  ::raise(SIGUSR1);
  EXPECT_EQ(caught.load(), 1);
  ::sigaction(SIGUSR1, &previous, nullptr);
  stop = true;
  stop.notify_all();
  busy.join();
}

}  // namespace
}  // namespace qb::process
