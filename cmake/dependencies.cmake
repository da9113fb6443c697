# Every library comes from Debian's packages; nothing is vendored.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)

add_library(vorn_deps INTERFACE)
target_link_libraries(vorn_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Threads::Threads
  OpenSSL::SSL OpenSSL::Crypto PkgConfig::LIBUSB PNG::PNG ZLIB::ZLIB)

# The trace engine talks to its trace processor over loopback HTTP (libcurl).
find_package(CURL REQUIRED)
target_link_libraries(vorn_deps INTERFACE CURL::libcurl)

# The trace processor stand-in (tests/peers/trace_processor) only.
find_package(SQLite3 REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
