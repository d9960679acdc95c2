# The command catalogue is data (src/core/command/catalogue.txt). At build
# time a small tool turns it into the rows of the C++ catalogue (commands and
# argument records) and into the
# front end's typed command list, frontend/src/commands.gen.ts (git-ignored:
# the front end's own build reads it from its source folder).
set(QB_CATALOGUE_DATA ${PROJECT_SOURCE_DIR}/src/core/command/catalogue.txt)
set(QB_CATALOGUE_ROWS ${CMAKE_CURRENT_BINARY_DIR}/generated/core/command/catalogue_rows.inc)
set(QB_CATALOGUE_RECORDS ${CMAKE_CURRENT_BINARY_DIR}/generated/core/command/catalogue_records.inc)
set(QB_COMMANDS_TS ${PROJECT_SOURCE_DIR}/frontend/src/commands.gen.ts)
set(QB_CATALOGUE_STAMP ${CMAKE_CURRENT_BINARY_DIR}/generated/catalogue.stamp)

add_executable(qb_gen_catalogue ${PROJECT_SOURCE_DIR}/cmake/tools/gen_catalogue.cpp)

# The tool replaces an output only when its text changes; the stamp tells the
# build that it ran.
add_custom_command(
  OUTPUT ${QB_CATALOGUE_STAMP}
  BYPRODUCTS ${QB_CATALOGUE_ROWS} ${QB_CATALOGUE_RECORDS} ${QB_COMMANDS_TS}
  COMMAND qb_gen_catalogue ${QB_CATALOGUE_DATA} ${QB_CATALOGUE_ROWS} ${QB_CATALOGUE_RECORDS}
          ${QB_COMMANDS_TS}
  COMMAND ${CMAKE_COMMAND} -E touch ${QB_CATALOGUE_STAMP}
  DEPENDS qb_gen_catalogue ${QB_CATALOGUE_DATA}
  COMMENT "Generating the command catalogue"
  VERBATIM)
# Only the catalogue's own source waits for the rows; the front end's build
# waits for commands.gen.ts (cmake/Frontend.cmake).
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/core/command/catalogue.cpp
                            PROPERTIES OBJECT_DEPENDS ${QB_CATALOGUE_STAMP})
