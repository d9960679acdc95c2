# The build identity (revision, dirty flag, build time, version) reported by
# --build-id and logged at every start.
set(QB_BUILD_IDENTITY_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/build_identity_values.cpp)
add_custom_target(qb_build_identity
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${QB_BUILD_IDENTITY_CPP}
          -DVERSION=${QB_VERSION_TEXT} -P ${PROJECT_SOURCE_DIR}/cmake/BuildIdentityGen.cmake
  BYPRODUCTS ${QB_BUILD_IDENTITY_CPP}
  COMMENT "Checking the build identity"
  VERBATIM)
target_sources(qb_core PRIVATE ${QB_BUILD_IDENTITY_CPP})
add_dependencies(qb_core qb_build_identity)
