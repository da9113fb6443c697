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
