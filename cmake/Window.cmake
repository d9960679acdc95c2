# The window (src/platform/window, src/app/window): GTK 3 and WebKitGTK 4.1.
# Their headers stay inside those folders' .cpp files.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)
target_link_libraries(qb_platform PRIVATE PkgConfig::GTK3)
target_link_libraries(qb_app PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK)
