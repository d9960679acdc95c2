#pragma once
// The panic record: every fatal error of the process (an uncaught exception,
// std::terminate, a fatal signal, or a deliberate stop) appends one record
// "[thread <name>] <description>" and a line feed to backend-panic.log in the
// logs folder, and then the usual report still happens: the previous
// terminate handler runs, and a fatal signal is raised again with its default
// action (so the exit status and any core dump are as without the record).
// The signal handler ends the process itself, even when handlers installed
// after it (the web view's) pass the signal back to it.
//
// The description is "panicked at <file>:<line>:<column>:\n<message>" for a
// deliberate stop; for uncaught exceptions and signals, whose place is not
// known, the location reads "an unknown location".

#include <exception>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::platform {

inline constexpr std::string_view kFatalRecordFileName = "backend-panic.log";
inline constexpr int kFatalStopExitCode = 101;

// Installs the terminate handler and the handlers of SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT. When the logs folder did not resolve, no record is
// written, but the usual reports still happen. Call once, early, on the main
// thread.
void install_fatal_record(const Result<std::filesystem::path>& logs_dir);

// "panicked at <file>:<line>:<column>" followed by ":\n<message>" when there
// is a message.
std::string panic_description(std::string_view message, const std::source_location& where);

// The name of the calling thread: "main" on the main thread.
std::string current_thread_name();

// Appends "[thread <name>] <description>\n" to the record file, if there is
// one. Failures are ignored: the record must never stop the report.
void append_fatal_record(std::string_view description) noexcept;

// A panic caught by its own thread (for example the thread that builds the
// generated context): writes the record and the report on standard error.
void report_panic(std::string_view message, const std::source_location& where) noexcept;
// The same for an exception that escaped a thread's work; its place is unknown.
void report_exception(std::exception_ptr error) noexcept;

// A deliberate stop with a panic record: writes the record and the report on
// standard error and returns the exit code the caller ends the process with.
[[nodiscard]] int stop_with_fatal_record(
    std::string_view message, const std::source_location& where = std::source_location::current());

}  // namespace qb::platform
