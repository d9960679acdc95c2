# Embeds every migration text listed in src/db/migrations/manifest.tsv
# into the core library, byte for byte, at build time.
set(QB_MIGRATIONS_DIR ${PROJECT_SOURCE_DIR}/src/db/migrations)
set(QB_MIGRATIONS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/migrations_embedded.cpp)

add_executable(qb_embed_migrations ${PROJECT_SOURCE_DIR}/cmake/tools/embed_migrations.cpp)

# Re-configure when the manifest appears or changes, so that the list of files
# the generated source depends on stays right.
file(GLOB qb_migration_manifest CONFIGURE_DEPENDS ${QB_MIGRATIONS_DIR}/manifest.tsv)
set(qb_migration_files "")
if(qb_migration_manifest)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qb_migration_manifest})
  file(STRINGS ${qb_migration_manifest} qb_manifest_lines REGEX "^[0-9]")
  foreach(line IN LISTS qb_manifest_lines)
    if(line MATCHES "\t([^\t]+)$")
      list(APPEND qb_migration_files ${QB_MIGRATIONS_DIR}/${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(qb_manifest_arg ${qb_migration_manifest})
else()
  # Before the first migration lands the list is empty.
  set(qb_manifest_arg ${CMAKE_CURRENT_BINARY_DIR}/generated/empty_manifest.tsv)
  file(WRITE ${qb_manifest_arg} "")
endif()

add_custom_command(
  OUTPUT ${QB_MIGRATIONS_CPP}
  COMMAND qb_embed_migrations ${qb_manifest_arg} ${QB_MIGRATIONS_DIR} ${QB_MIGRATIONS_CPP}
  DEPENDS qb_embed_migrations ${qb_manifest_arg} ${qb_migration_files}
  COMMENT "Embedding the database migrations"
  VERBATIM)
target_sources(qb_db PRIVATE ${QB_MIGRATIONS_CPP})
set_source_files_properties(${QB_MIGRATIONS_CPP} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
