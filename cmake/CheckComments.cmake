# Fails when a source file under one of SOURCE_DIRS (a ;-list) holds a banner
# comment: a line of rules ("// ----", "// === x ===", "/* *** */") set up to
# divide a file into sections. A file that needs sections is two files.
# Run as a script:
#   cmake "-DSOURCE_DIRS=<dir>;<dir>" -P CheckComments.cmake
set(rule "[-=*#~_+]")
set(banner "^[ \t]*(//+|/\\*+)[ \t]*${rule}${rule}${rule}|^[ \t]*//.*${rule}${rule}${rule}${rule}[ \t]*$")
set(found "")
foreach(dir IN LISTS SOURCE_DIRS)
  file(GLOB_RECURSE files "${dir}/*.h" "${dir}/*.hpp" "${dir}/*.cpp" "${dir}/*.cc" "${dir}/*.inc"
       "${dir}/*.ipp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "${banner}")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      list(APPEND found "${file}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "Banner comments:\n  ${text}")
endif()
