# Every outside library comes from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Full Unicode case mapping (path comparison keys).
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
# Kit archives (gzip and tar) are read with libarchive.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# Image headers (width and height) of art versions, read without decoding.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
# Keyframe thumbnails, the designer capture and the workspace thumbnails are WebP.
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
