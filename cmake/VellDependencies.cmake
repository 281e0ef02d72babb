# Every third-party package comes from Debian (see scripts/deps.sh); nothing is vendored
# or downloaded at build time. Folders link the imported targets defined here.

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Freetype REQUIRED)
find_package(PNG REQUIRED)
find_package(X11 REQUIRED)
find_package(FlatBuffers REQUIRED)
# RapidJSON is header-only; its headers sit in the default include path.
find_path(VELL_RAPIDJSON_INCLUDE rapidjson/reader.h REQUIRED)

pkg_check_modules(VELL_UV REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(VELL_YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(VELL_ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(VELL_LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(VELL_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(VELL_CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(VELL_NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

if(VELL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
