# The window (src/platform/window, src/app/window and the program's start that
# opens it, listed in src/CMakeLists.txt): GTK 3 and WebKitGTK 4.1. Their
# headers stay inside these .cpp files, and only qb_window links them.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0)

add_library(qb_window STATIC ${QB_WINDOW_SOURCES})
target_link_libraries(qb_window PUBLIC qb_app PRIVATE qb_warnings PkgConfig::GTK3
                      PkgConfig::WEBKITGTK)
if(QB_PCH)
  target_precompile_headers(qb_window REUSE_FROM qb_util)
endif()
add_dependencies(qb_window qb_layer_check)

# The start-up options read the command line's text with GLib alone.
target_link_libraries(qb_app PRIVATE PkgConfig::GLIB)

if(QB_DEV_BRIDGE)
  target_compile_definitions(qb_window PRIVATE QB_DEV_BRIDGE=1)
endif()
