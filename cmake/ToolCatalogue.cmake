# The tool server's 56 tools are data (src/core/mcp/tool_catalogue.txt): each
# tool's name, description, parameter record, permission tier and arm, and
# every record's fields with their types and texts. At build time a small tool
# turns it into the tables that the one decoder, encoder and schema builder of
# src/core/mcp walk, and into the tier and routing tables that the capability
# dispatcher reads through src/core/mcp/tool_routing.h.
set(QB_TOOL_CATALOGUE_DATA ${PROJECT_SOURCE_DIR}/src/core/mcp/tool_catalogue.txt)
set(QB_TOOL_CATALOGUE_INC ${CMAKE_CURRENT_BINARY_DIR}/generated/core/mcp/tool_catalogue.inc)
set(QB_TOOL_ROUTING_INC ${CMAKE_CURRENT_BINARY_DIR}/generated/core/mcp/tool_routing.inc)
# Named in the three design-service tool descriptions.
set(QB_DESIGN_SERVICE_ADDRESS "claude.ai/design" CACHE STRING
    "The cloud design service's address that the design tools' descriptions name")

add_executable(qb_gen_tool_catalogue ${PROJECT_SOURCE_DIR}/cmake/tools/gen_tool_catalogue.cpp)

add_custom_command(
  OUTPUT ${QB_TOOL_CATALOGUE_INC} ${QB_TOOL_ROUTING_INC}
  COMMAND qb_gen_tool_catalogue ${QB_TOOL_CATALOGUE_DATA} ${QB_TOOL_CATALOGUE_INC}
          ${QB_TOOL_ROUTING_INC} "DESIGN_SERVICE=${QB_DESIGN_SERVICE_ADDRESS}"
  DEPENDS qb_gen_tool_catalogue ${QB_TOOL_CATALOGUE_DATA}
  COMMENT "Generating the tool catalogue"
  VERBATIM)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/core/mcp/tool_params.cpp
                            PROPERTIES OBJECT_DEPENDS ${QB_TOOL_CATALOGUE_INC})
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/core/mcp/tool_routing.cpp
                            PROPERTIES OBJECT_DEPENDS ${QB_TOOL_ROUTING_INC})
