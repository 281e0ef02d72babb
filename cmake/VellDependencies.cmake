# Every third-party package comes from Debian (see scripts/deps.sh); nothing is vendored
# or downloaded at build time. Folders link the imported targets defined here.

#
# A target whose property VELL_STATIC_DEPENDENCIES is set (the launcher executable, which
# starts to hand over to its client and must start fast) links the static archives of
# the libraries below instead of their shared libraries: each shared library a process
# loads costs its start a few tenths of a millisecond. OpenSSL stays shared, and libcurl
# is loaded on first use (base/platform/CurlImports.h).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Makes the pkg-config target PkgConfig::<prefix> link the package's static archives
# (and their own static dependencies, found as archives where Debian ships them) for
# targets that ask for it, its shared libraries for all others.
function(vell_static_when_asked prefix)
  set(wanted "$<BOOL:$<TARGET_PROPERTY:VELL_STATIC_DEPENDENCIES>>")
  get_target_property(shared PkgConfig::${prefix} INTERFACE_LINK_LIBRARIES)
  set(items "")
  foreach(item IN LISTS shared)
    list(APPEND items "$<$<NOT:${wanted}>:${item}>")
  endforeach()
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    set(archive "")
    # The C library's own parts (m, pthread, dl, rt) stay shared, as the C library does.
    if(NOT name MATCHES "^(c|m|pthread|dl|rt)$")
      # Debian names libuv's archive libuv_a.a.
      find_library(VELL_STATIC_LIBRARY_${name} NAMES lib${name}.a lib${name}_a.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
      set(archive ${VELL_STATIC_LIBRARY_${name}})
    endif()
    if(archive)
      list(APPEND items "$<${wanted}:${archive}>")
    else()
      list(APPEND items "$<${wanted}:-l${name}>")
    endif()
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES "${items}")
endfunction()

# The packages that CMake's find modules would import, taken from pkg-config instead so
# that they can be linked statically; the find modules below keep these targets.
foreach(package IN ITEMS "ZLIB zlib ZLIB::ZLIB" "SQLITE3 sqlite3 SQLite::SQLite3"
                         "FREETYPE freetype2 Freetype::Freetype" "PNG libpng PNG::PNG" "X11 x11 X11::X11")
  separate_arguments(package)
  list(GET package 0 prefix)
  list(GET package 1 module)
  list(GET package 2 name)
  pkg_check_modules(VELL_${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  vell_static_when_asked(VELL_${prefix})
  add_library(${name} ALIAS PkgConfig::VELL_${prefix})
endforeach()

find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
# libcurl is loaded on first use (base/platform/CurlImports.h), so the program is not
# linked with it: CURL::libcurl carries its headers, and vell_base its functions.
find_path(VELL_CURL_INCLUDE curl/curl.h REQUIRED)
add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VELL_CURL_INCLUDE})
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
foreach(prefix IN ITEMS VELL_UV VELL_YAML VELL_ZSTD VELL_LZ4 VELL_XXHASH VELL_CARES VELL_NGHTTP2)
  vell_static_when_asked(${prefix})
endforeach()

if(VELL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
