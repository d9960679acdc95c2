# Sanitizer builds: -DQB_SANITIZE=address,undefined or -DQB_SANITIZE=thread.
# Everything is instrumented (the built-in SQLite, the programs, the tests),
# and every program of the build carries the run-time options below, so a
# program a test starts with a cleaned environment still halts on a finding
# and still skips the third-party suppressions in tests/sanitizers/.
set(QB_SANITIZER_DIR ${PROJECT_SOURCE_DIR}/tests/sanitizers)

if(QB_SANITIZE STREQUAL "")
  return()
endif()

# With sanitizer instrumentation g++ 12 reports out-of-bounds copies inside
# libstdc++'s std::string, uninitialised reads inside Boost's optional and
# mismatched frees of Asio's coroutine frames that cannot happen; the plain build keeps the checks.
target_compile_options(qb_warnings INTERFACE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                                             -Wno-maybe-uninitialized -Wno-mismatched-new-delete)

if(QB_SANITIZE STREQUAL "thread")
  # Asio and libstdc++ use atomic_thread_fence, which TSan cannot model; g++
  # warns about every use, which would fail a -Werror build.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  # Timed waits in the tests are multiplied by this (tests/support/time_scale.h).
  set(QB_TEST_TIME_SCALE 5)
elseif(QB_SANITIZE STREQUAL "address,undefined" OR QB_SANITIZE STREQUAL "address")
  # An undefined-behaviour finding aborts the program instead of printing and
  # going on, so the test that hit it fails.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(QB_TEST_TIME_SCALE 3)
else()
  message(FATAL_ERROR "QB_SANITIZE must be address,undefined or thread (or empty)")
endif()

# Reports need file and line, not full debug information: line tables keep a
# sanitizer build folder a fraction of the size.
foreach(lang C CXX)
  foreach(config RELWITHDEBINFO DEBUG)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
  endforeach()
endforeach()

# Reports name functions, files and lines even where a test's program runs
# with a PATH of its own.
find_program(QB_SANITIZER_SYMBOLIZER NAMES llvm-symbolizer)
set(QB_SANITIZER_COMMON "")
if(QB_SANITIZER_SYMBOLIZER)
  set(QB_SANITIZER_COMMON ":external_symbolizer_path=${QB_SANITIZER_SYMBOLIZER}")
endif()

# The run-time options, compiled into each program (see qb_sanitize_programs).
configure_file(${QB_SANITIZER_DIR}/default_options.cpp.in
               ${CMAKE_BINARY_DIR}/generated/sanitizers/default_options.cpp @ONLY)
add_library(qb_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/generated/sanitizers/default_options.cpp)

# Adds the options object to every program defined under `dir`. It must be an
# object of the program itself: the sanitizer runtime defines the same hooks
# weakly, so a copy inside a static library would never be pulled in.
function(qb_sanitize_programs dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:qb_sanitizer_defaults>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qb_sanitize_programs(${sub})
  endforeach()
endfunction()
