# SQLite built in from the amalgamation (scripts/fetch-sqlite.sh), as its own static
# library so that ccache and incremental builds never recompile it. Its symbols stay
# hidden: WebKitGTK, loaded into the same process, links the system's libsqlite3 and
# must keep binding to that one.
set(QB_SQLITE_DIR ${PROJECT_SOURCE_DIR}/third_party/sqlite)
# The script returns at once when the files match the pinned package; a new pin
# in the script re-runs the configure step and so fetches the new files.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite.sh)
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite.sh ${QB_SQLITE_DIR}
  RESULT_VARIABLE qb_sqlite_fetch_result)
if(NOT qb_sqlite_fetch_result EQUAL 0)
  message(FATAL_ERROR "Could not fetch the SQLite amalgamation: run scripts/fetch-sqlite.sh")
endif()

add_library(qb_sqlite STATIC ${QB_SQLITE_DIR}/sqlite3.c)
set_target_properties(qb_sqlite PROPERTIES C_VISIBILITY_PRESET hidden)
# SQLITE_API is declared the same way in src/db/sqlite.h for the code that
# includes sqlite3.h, so that declarations and definitions agree.
target_compile_definitions(qb_sqlite PRIVATE
  "SQLITE_API=__attribute__((visibility(\"hidden\")))"
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS
  SQLITE_ENABLE_RTREE)
# The library is always optimised: a debug build of the whole program should not
# make every query ten times slower. Line tables only: full debug information
# makes this one file the longest job of a clean build.
target_compile_options(qb_sqlite PRIVATE -O2 -g1 -w)
target_include_directories(qb_sqlite SYSTEM INTERFACE ${QB_SQLITE_DIR})
target_link_libraries(qb_sqlite PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
