/*
 * Checks the record left behind when the program dies, and the big-stack thread whose failures use
 * the same record. Each fatal case runs inside EXPECT_EXIT, so a child process installs the
 * handler and dies while the test process survives to read the file from the shared temporary
 * folder. The exit status is checked along with the text, since recording must not hide how the
 * process ended.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/startup/big_stack_thread.h"
#include "platform/fatal_record.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing record shows up as a text
// mismatch.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FatalRecordTest : public ::testing::Test {
 protected:
  fs::path record() const { return logs_.path() / kFatalRecordFileName; }
  test::TempDir logs_;
};

TEST_F(FatalRecordTest, FatalSignalWritesOneRecordAndStillEndsByTheSignal) {
  const fs::path logs = logs_.path();
  EXPECT_EXIT(
      {
        install_fatal_record(logs);
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(read_all(record()),
            "[thread main] panicked at an unknown location:\n"
            "fatal signal SIGSEGV (invalid memory access)\n");
}

TEST_F(FatalRecordTest, UncaughtExceptionInANamedThreadIsRecordedOnceBeforeTheUsualReport) {
  const fs::path logs = logs_.path();
  EXPECT_EXIT(
      {
        install_fatal_record(logs);
        std::thread worker([] {
          // The name has to be set before the throw, because the record takes it from the thread
          // that fails. Linux allows 15 characters plus the terminator.
          pthread_setname_np(pthread_self(), "qb-worker");
          throw std::runtime_error("the worker broke");
        });
        worker.join();
      },
      ::testing::KilledBySignal(SIGABRT), "terminate called after throwing");
  // The abort() that ends a terminate handler must not add a second record.
  EXPECT_EQ(read_all(record()),
            "[thread qb-worker] panicked at an unknown location:\n"
            "uncaught exception: the worker broke\n");
}

TEST_F(FatalRecordTest, RecordsAppendAcrossRuns) {
  const fs::path logs = logs_.path();
  // Two child processes write to the same file one after the other; a handler that truncated it
  // would leave a single record.
  for (int i = 0; i < 2; ++i)
    EXPECT_EXIT(
        {
          install_fatal_record(logs);
          ::raise(SIGFPE);
        },
        ::testing::KilledBySignal(SIGFPE), "");
  const std::string text = read_all(record());
  const std::string one =
      "[thread main] panicked at an unknown location:\n"
      "fatal signal SIGFPE (arithmetic exception)\n";
  EXPECT_EQ(text, one + one);
}

TEST_F(FatalRecordTest, WithoutALogsFolderTheReportStillHappens) {
  // The folder argument may itself be an error. Installing must accept that, and the signal must
  // still end the process.
  EXPECT_EXIT(
      {
        install_fatal_record(fail(ErrorKind::NotFound, "cannot resolve LOCALAPPDATA"));
        ::raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(FatalRecordTest, DeliberateStopNamesItsPlaceAndMessage) {
  const fs::path logs = logs_.path();
  // Captured outside the child so that the expected text can be built from the same file, line and
  // column that were passed in.
  const std::source_location where = std::source_location::current();
  // stop_with_fatal_record() returns the exit code instead of exiting, so the caller passes it on;
  // here it must be 101. The message on standard error quotes the thread name, while the record
  // puts it in brackets.
  EXPECT_EXIT(
      {
        install_fatal_record(logs);
        std::exit(stop_with_fatal_record("unable to create thread with 8MiB stack", where));
      },
      ::testing::ExitedWithCode(101), "thread 'main' panicked at .*startup_fatal_record_test.cpp");
  EXPECT_EQ(read_all(record()),
            fmt::format("[thread main] panicked at {}:{}:{}:\nunable to create thread with 8MiB "
                        "stack\n",
                        where.file_name(), where.line(), where.column()));
}

TEST(BigStackThread, RunsTheWorkOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  // The lambda writes to locals by reference and they are read right after the call, so the work
  // must have ended by the time it returns.
  const auto outcome = app::run_on_thread_with_stack("gen-context", app::kContextThreadStack, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    // pthread_getattr_np may allocate memory inside attr, and this releases it.
    pthread_attr_destroy(&attr);
    name = current_thread_name();
  });
  EXPECT_EQ(outcome, app::ThreadOutcome::Finished);
  // The system may round a stack size up, so a larger one is accepted.
  EXPECT_GE(stack, app::kContextThreadStack);
  EXPECT_EQ(name, "gen-context");
}

TEST(BigStackThread, AThrowingWorkIsAPanicOfThatThread) {
  test::TempDir logs;
  const fs::path path = logs.path();
  // Unlike an exception escaping a plain std::thread, this one does not abort: the caller gets
  // Panicked and runs on, which exit code 7 proves.
  EXPECT_EXIT(
      {
        install_fatal_record(path);
        const auto outcome =
            app::run_on_thread_with_stack("gen-context", app::kContextThreadStack,
                                          [] { throw std::runtime_error("context table broken"); });
        std::exit(outcome == app::ThreadOutcome::Panicked ? 7 : 0);
      },
      ::testing::ExitedWithCode(7), "thread 'gen-context' panicked");
  EXPECT_EQ(read_all(path / kFatalRecordFileName),
            "[thread gen-context] panicked at an unknown location:\n"
            "uncaught exception: context table broken\n");
}

}  // namespace
}  // namespace qb::platform
