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

# The default build carries line tables only, as the sanitizer builds do:
# backtraces and crash reports still name file and line, while full debug
# information made a third of the compile work, most of the build folder
# (a copy in every program) and most of each link. QB_FULL_DEBUG_INFO brings
# variables and types back for a debugger, kept in a .dwo file beside each
# object instead of copied into every program that links it, and found
# through an index in each program.
option(QB_FULL_DEBUG_INFO "Full debug information instead of line tables" OFF)
if(QB_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-gsplit-dwarf>)
  if(QB_LLD)
    add_link_options($<$<CONFIG:RelWithDebInfo,Debug>:LINKER:--gdb-index>)
  endif()
else()
  foreach(lang C CXX)
    foreach(config RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config}
                           "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()
