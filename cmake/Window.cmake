# The window shell (src/platform/window): GTK 3 and WebKitGTK 4.1. Their
# headers stay inside that folder's .cpp files.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)
target_link_libraries(quillbark_core PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK)
