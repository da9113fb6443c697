# Every library comes from Debian's packages; nothing is vendored.
#
# Start-up time is dominated by the dynamic loader, so by default the program
# links statically what Debian ships as archives (libusb, zlib) and
# takes fmt and spdlog from their headers (Debian ships them as shared
# libraries only). What remains shared is libc, libm and libudev (which libusb
# needs and which has no archive), and the program itself loads only libc at
# start: it defines the libm and libudev functions it calls
# (src/platform/math_runtime.cpp, udev_runtime.cpp), each loading its library
# on first use, so the linker, which drops unused libraries, leaves both out.
# libcrypto is loaded on first use too (src/platform/crypto_runtime.cpp),
# since linked in, its relocated tables cost every start about 85 page faults.
# VORN_STATIC_DEPS=OFF links the shared libraries instead.
option(VORN_STATIC_DEPS "Link the libraries that have static archives statically" ON)

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
find_package(ZLIB REQUIRED)
# TOML (the Codex installer reads config.toml): used header-only in the one
# file that parses TOML, so no shared library is loaded at start. The package's
# own target would link the shared library, so only its presence is checked.
find_package(tomlplusplus 3 REQUIRED)

add_library(vorn_deps INTERFACE)

# ZIP packages of the tool installer: libarchive is loaded when the first
# archive is read (src/installer/zip.cpp), so only its headers take part.
pkg_check_modules(LIBARCHIVE REQUIRED libarchive)
if(LIBARCHIVE_INCLUDE_DIRS)
  target_include_directories(vorn_deps SYSTEM INTERFACE ${LIBARCHIVE_INCLUDE_DIRS})
endif()

if(NOT VORN_STATIC_DEPS)
  target_link_libraries(vorn_deps INTERFACE
    nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Threads::Threads
    OpenSSL::Crypto PkgConfig::LIBUSB ZLIB::ZLIB)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  find_package(sdbus-c++ REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(CURL REQUIRED)
  target_link_libraries(vorn_deps INTERFACE PkgConfig::SODIUM SQLite::SQLite3 ${CMAKE_DL_LIBS})
  target_include_directories(vorn_deps SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
  return()
endif()

function(vorn_find_archive var name)
  find_library(${var} NAMES ${name} NO_CACHE)
  if(NOT ${var})
    message(FATAL_ERROR "${name} not found; install its -dev package or configure with -DVORN_STATIC_DEPS=OFF")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

vorn_find_archive(VORN_USB_A libusb-1.0.a)
vorn_find_archive(VORN_Z_A libz.a)
find_library(VORN_UDEV udev REQUIRED)

# fmt's compiled part, built once from Debian's headers (cmake/fmt_static.cpp).
add_library(vorn_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_static.cpp)
target_compile_options(vorn_fmt PRIVATE -O2 ${VORN_OPT})

# spdlog header-only: the only file that includes it is src/util/log.cpp.
target_compile_definitions(vorn_deps INTERFACE SPDLOG_FMT_EXTERNAL)
target_include_directories(vorn_deps SYSTEM INTERFACE ${LIBUSB_INCLUDE_DIRS})
target_link_libraries(vorn_deps INTERFACE
  nlohmann_json::nlohmann_json vorn_fmt Threads::Threads
  ${VORN_USB_A} ${VORN_UDEV} ${VORN_Z_A} m ${CMAKE_DL_LIBS})

# HTTP (libcurl): loaded by the first request (src/api/curl_runtime.cpp), so
# only its headers take part in the build.
find_package(CURL REQUIRED)
target_include_directories(vorn_deps SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})

# The telemetry event store (and the trace processor stand-in of the tests).
find_package(SQLite3 REQUIRED)
vorn_find_archive(VORN_SQLITE_A libsqlite3.a)
target_link_libraries(vorn_deps INTERFACE ${VORN_SQLITE_A})

# Headset setup over Bluetooth LE: the secure channel's primitives.
# (The shared-library form is linked before the early return above.)
vorn_find_archive(VORN_SODIUM_A libsodium.a)
target_link_libraries(vorn_deps INTERFACE ${VORN_SODIUM_A})
# BlueZ over D-Bus (a shared library only in Debian): only the BlueZ module
# that vorn loads on first use links it (CMakeLists.txt).
find_package(sdbus-c++ REQUIRED)
