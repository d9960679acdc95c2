# Fails when a source file under src/ includes a header against the layer
# order of Layers.cmake. Run as a script:
#   cmake -DSOURCE_DIR=<src> -P CheckLayers.cmake
#
# A file may include its own layer and those below it. The programs (bin/ and
# the files at the top of src/) stand above every layer; any other folder must
# be named in the order, so a new one cannot slip past the check. Inside commands/, an
# area's folder holds only its handlers: it may include its own folder, the
# shared areas.h and the layers below, never another area's handlers.
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)
set(layers ${QB_LAYER_ORDER})
list(LENGTH layers programs_rank)

function(layer_rank name out)
  list(FIND layers "${name}" rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.cc"
     "${SOURCE_DIR}/*.inc" "${SOURCE_DIR}/*.ipp")
set(violations "")
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" top "${file}")
  layer_rank("${top}" own)
  if(own EQUAL -1)
    if(top STREQUAL "bin" OR top STREQUAL file)
      set(own ${programs_rank})
    else()
      list(APPEND violations "src/${file} is in a folder the layer order does not name")
      continue()
    endif()
  endif()
  set(own_area "")
  if(top STREQUAL "commands")
    string(REGEX MATCH "^commands/[^/]+/" own_area "${file}")
  endif()
  get_filename_component(own_dir "${file}" DIRECTORY)
  # Both include forms resolve through src/ on the include path.
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]+)[\">].*$" "\\1" target "${line}")
    # A path relative to the including file, or one that climbs back out of
    # a folder, is judged by where it lands.
    if(target MATCHES "^\\.")
      set(target "${own_dir}/${target}")
    endif()
    if(target MATCHES "(^|/)\\.\\.?/")
      cmake_path(NORMAL_PATH target)
    endif()
    string(REGEX MATCH "^[^/]+" target_top "${target}")
    layer_rank("${target_top}" target_rank)
    if(target_rank EQUAL -1 AND NOT target_top STREQUAL target
       AND IS_DIRECTORY "${SOURCE_DIR}/${target_top}")
      # One of ours, in a folder outside the order (outside libraries are not
      # folders of src/).
      list(APPEND violations "src/${file} (layer ${top}) includes ${target} (no layer)")
    elseif(target_rank GREATER own)
      list(APPEND violations "src/${file} (layer ${top}) includes ${target} (layer ${target_top})")
    elseif(own_area AND target MATCHES "^commands/[^/]+/")
      string(REGEX MATCH "^commands/[^/]+/" target_area "${target}")
      if(NOT target_area STREQUAL own_area)
        list(APPEND violations "src/${file} (area ${own_area}) includes ${target} (area ${target_area})")
      endif()
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes against the layer order (${layers}):\n  ${text}")
endif()
