# The web front end: built with npm into frontend/dist, then embedded into the
# core library as a Brotli-compressed table (src/app/context/assets.h).
#
# This file is also the build step itself when run as a script
# (cmake -P Frontend.cmake): several build folders share one frontend/ folder,
# so npm and the table generator run under one lock, and npm ci runs only when
# the lock file is newer than the installed tree.

if(CMAKE_SCRIPT_MODE_FILE)
  file(LOCK "${QB_FRONTEND_LOCK}" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
  if(NOT lock_result EQUAL 0)
    message(FATAL_ERROR "front end: cannot take ${QB_FRONTEND_LOCK}: ${lock_result}")
  endif()
  # npm, and the tools it runs (whose first line asks for `node` on PATH),
  # run on the Node.js chosen at configure time.
  get_filename_component(node_dir "${QB_NODE}" DIRECTORY)
  set(ENV{PATH} "${node_dir}:$ENV{PATH}")
  # The pinned Node.js carries its own certificate authorities; like Debian's
  # own Node.js, it also trusts the machine's (a network that inspects TLS
  # adds its authority there).
  if(NOT DEFINED ENV{NODE_EXTRA_CA_CERTS} AND EXISTS /etc/ssl/certs/ca-certificates.crt)
    set(ENV{NODE_EXTRA_CA_CERTS} /etc/ssl/certs/ca-certificates.crt)
  endif()
  if(QB_NPM_CLI)
    set(npm "${QB_NODE}" "${QB_NPM_CLI}")
  else()
    set(npm "${QB_NPM}")
  endif()
  set(installed "${QB_FRONTEND_DIR}/node_modules/.package-lock.json")
  if(NOT EXISTS "${installed}" OR "${QB_FRONTEND_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
    execute_process(COMMAND ${npm} ci --no-audit --no-fund
                    WORKING_DIRECTORY "${QB_FRONTEND_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "front end: npm ci failed (${rc})")
    endif()
  endif()
  execute_process(COMMAND ${npm} run build
                  WORKING_DIRECTORY "${QB_FRONTEND_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "front end: npm run build failed (${rc})")
  endif()
  execute_process(COMMAND "${QB_EMBED}" "${QB_FRONTEND_DIR}/dist" "${QB_ASSETS_OUT}.new" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "front end: embedding the assets failed (${rc})")
  endif()
  # An unchanged table keeps its time stamp, so nothing recompiles.
  file(COPY_FILE "${QB_ASSETS_OUT}.new" "${QB_ASSETS_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${QB_ASSETS_OUT}.new")
  file(TOUCH "${QB_FRONTEND_STAMP}")
  return()
endif()

# The front end builds with the pinned Node.js that scripts/fetch-node.sh places
# in third_party/node; without it, with a Node.js on PATH that is new enough.
set(QB_NODE_MINIMUM 20.19.0)
file(GLOB qb_pinned_node CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/third_party/node/bin/node)
if(qb_pinned_node)
  set(QB_NODE ${qb_pinned_node})
else()
  find_program(QB_NODE_ON_PATH node)
  set(QB_NODE ${QB_NODE_ON_PATH})
endif()
set(qb_node_version "")
if(QB_NODE)
  execute_process(COMMAND ${QB_NODE} --version OUTPUT_VARIABLE qb_node_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "^v" "" qb_node_version "${qb_node_version}")
endif()
if(NOT qb_node_version OR qb_node_version VERSION_LESS QB_NODE_MINIMUM)
  message(FATAL_ERROR "The front end needs Node.js ${QB_NODE_MINIMUM} or newer; found "
                      "'${qb_node_version}' (${QB_NODE}). scripts/install-deps.sh places a "
                      "pinned one in third_party/node.")
endif()
message(STATUS "Front end: Node.js ${qb_node_version} (${QB_NODE})")

find_program(QB_NPM npm REQUIRED)
# npm is itself a Node.js script: run it on the chosen Node.js rather than on
# whichever its first line finds.
file(REAL_PATH ${QB_NPM} qb_npm_real)
set(QB_NPM_CLI "")
if(qb_npm_real MATCHES "\\.js$")
  set(QB_NPM_CLI ${qb_npm_real})
endif()
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)

add_executable(qb_embed_assets ${PROJECT_SOURCE_DIR}/src/app/context/embed/embed_assets_main.cc)
target_link_libraries(qb_embed_assets PRIVATE qb_warnings PkgConfig::BROTLI OpenSSL::Crypto)

set(QB_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
file(GLOB_RECURSE QB_FRONTEND_INPUTS CONFIGURE_DEPENDS
     ${QB_FRONTEND_DIR}/src/* ${QB_FRONTEND_DIR}/public/*)
list(APPEND QB_FRONTEND_INPUTS
     ${QB_FRONTEND_DIR}/package.json ${QB_FRONTEND_DIR}/package-lock.json
     ${QB_FRONTEND_DIR}/index.html ${QB_FRONTEND_DIR}/vite.config.ts ${QB_FRONTEND_DIR}/tsconfig.json
     ${QB_COMMANDS_TS})

string(SHA1 qb_frontend_dir_hash "${QB_FRONTEND_DIR}")
set(QB_FRONTEND_LOCK /tmp/quillbark-frontend-${qb_frontend_dir_hash}.lock)
set(QB_FRONTEND_STAMP ${CMAKE_CURRENT_BINARY_DIR}/generated/frontend.stamp)
set(QB_ASSETS_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated/frontend_assets.cpp)

add_custom_command(
  OUTPUT ${QB_FRONTEND_STAMP}
  BYPRODUCTS ${QB_ASSETS_OUT}
  COMMAND ${CMAKE_COMMAND}
          -DQB_FRONTEND_DIR=${QB_FRONTEND_DIR} -DQB_NPM=${QB_NPM}
          -DQB_NODE=${QB_NODE} -DQB_NPM_CLI=${QB_NPM_CLI}
          -DQB_EMBED=$<TARGET_FILE:qb_embed_assets> -DQB_ASSETS_OUT=${QB_ASSETS_OUT}
          -DQB_FRONTEND_LOCK=${QB_FRONTEND_LOCK} -DQB_FRONTEND_STAMP=${QB_FRONTEND_STAMP}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${QB_FRONTEND_INPUTS} qb_embed_assets ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Building the front end and embedding it"
  VERBATIM)
add_custom_target(qb_frontend DEPENDS ${QB_FRONTEND_STAMP})

target_sources(qb_app PRIVATE ${QB_ASSETS_OUT})
set_source_files_properties(${QB_ASSETS_OUT} PROPERTIES GENERATED TRUE SKIP_PRECOMPILE_HEADERS ON)
add_dependencies(qb_app qb_frontend)
target_link_libraries(qb_app PRIVATE PkgConfig::BROTLI)
