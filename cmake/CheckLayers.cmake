# Fails when a source file under src/ includes a header of a layer above its
# own. Run as a script: cmake -DSOURCE_DIR=<src> -P CheckLayers.cmake
#
# Layers, lowest first; a file may include its own layer and those below.
# The programs (main.cpp, bin/) sit on top of everything.
set(layers util log platform db core commands app)

function(layer_rank name out)
  list(FIND layers "${name}" rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.cc")
set(violations "")
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" top "${file}")
  layer_rank("${top}" own)
  if(own EQUAL -1)
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" target "${line}")
    string(REGEX MATCH "^[^/]+" target_top "${target}")
    layer_rank("${target_top}" target_rank)
    if(target_rank GREATER own)
      list(APPEND violations "src/${file} (layer ${top}) includes ${target} (layer ${target_top})")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes against the layer order (${layers}):\n  ${text}")
endif()
