# Compiler settings shared by every target.
find_program(QB_CCACHE ccache)
if(QB_CCACHE)
  # Sloppiness lets ccache serve translation units built with precompiled headers.
  # Paths are taken relative to the checkout and the build folder is left out
  # of the hash, so a second checkout or a fresh clone reuses the same cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      ${QB_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

add_library(qb_warnings INTERFACE)
target_compile_options(qb_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(QB_WERROR)
  target_compile_options(qb_warnings INTERFACE -Werror)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Sanitizers.cmake)

# Debug information stays in a .dwo file beside each object instead of being
# copied into every program that links the object: a link reads a fraction of
# the bytes, and the build folder holds one copy of it instead of one per
# program. The debugger finds the .dwo files through the paths in the program.
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  add_compile_options(-gsplit-dwarf)
endif()

# A static library's objects need not wait for the libraries it links to be
# archived: only generated headers and sources order the compiles. Without
# this the layers compile one after another behind the built-in SQLite.
set(CMAKE_OPTIMIZE_DEPENDENCIES ON)

# Shared libraries that a program does not call are left out of its needed
# list, so that they are neither loaded nor relocated at start.
add_link_options(LINKER:--as-needed)

# LLD links the test programs several times faster than the default linker,
# and the links are the last steps of a build.
find_program(QB_LLD ld.lld)
if(QB_LLD)
  add_link_options(-fuse-ld=lld)
endif()
