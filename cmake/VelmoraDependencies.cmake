# Every third-party dependency is a Debian package (scripts/packages.txt).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost REQUIRED COMPONENTS program_options regex)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
# Only the tracepoint provider object links it (src/fuse).
pkg_check_modules(LTTNG_UST REQUIRED IMPORTED_TARGET lttng-ust)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
# The HTTP server library is compiled: its flags (TLS, compression) must match
# the ones it was built with, so they come from its pkg-config file.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(VELMORA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Header-only libraries used through their system include paths.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(velmora_asio INTERFACE)
target_include_directories(velmora_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# asio decides between aligned_alloc and operator new by whether the C++
# library's configuration was included before it, so two units can pair an
# allocation with the other kind of release (a handler allocated in one
# unit, its recycled memory freed in another); one choice for every unit.
target_compile_definitions(velmora_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
