#include "util/process/start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/wait.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qb::process {
namespace {

// The child's stack is mapped for the start and unmapped after it; memory
// mapped there next (the database's shared index, say) must read as sound
// memory to AddressSanitizer, not as the child's stack frames.
TEST(StartProgram, LeavesNoStackMarksWhereTheChildsStackWas) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only an AddressSanitizer build marks stack frames";
#else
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
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The kernel hands the range just unmapped to the next mapping of its size.
  constexpr std::size_t kSize = 64 * 1024;
  void* next = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(next, MAP_FAILED);
  EXPECT_EQ(__asan_region_is_poisoned(next, kSize), nullptr);
  ::munmap(next, kSize);
#endif
}

}  // namespace
}  // namespace qb::process
