# The GSD kit release the program installs: a JSON file read at build time and
# embedded into the back end. The default names a placeholder release that
# cannot be downloaded; a release build points QB_GSD_PINNED_JSON at the
# manifest of the release it pins.
set(QB_GSD_PINNED_JSON ${PROJECT_SOURCE_DIR}/resources/gsd/pinned.json
    CACHE FILEPATH "The pinned GSD kit release (JSON) embedded into the program")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QB_GSD_PINNED_JSON})
file(READ ${QB_GSD_PINNED_JSON} qb_pinned_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," qb_pinned_bytes "${qb_pinned_hex}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/gsd_pinned_embedded.cpp
  CONTENT "// Generated from @QB_GSD_PINNED_JSON@.\n#include \"gsd/kit/pin.h\"\n\nnamespace qb::gsd {\nnamespace {\nconstexpr unsigned char kBytes[] = {@qb_pinned_bytes@};\n}\n\nstd::string_view embedded_pinned_json() {\n  return {reinterpret_cast<const char*>(kBytes), sizeof kBytes};\n}\n\n}  // namespace qb::gsd\n"
  @ONLY)
target_sources(qb_gsd PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/gsd_pinned_embedded.cpp)
