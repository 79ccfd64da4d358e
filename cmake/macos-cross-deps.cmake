# The libraries of a macOS cross build (cmake/zig-macos.cmake), under the target names the rest
# of the build links to.
#
# fmt, toml++ and nlohmann/json are used header-only, from the host's packages. Their headers are
# reached through links in the build folder, never through the host's /usr/include, whose C
# headers are Linux's. GoogleTest is built from its sources (PA_GTEST_SOURCE_DIR).
#
# libcups is the system's: a link stub of /usr/lib/libcups.2.dylib, made here always (below).
#
# OpenSSL: with OPENSSL_ROOT_DIR set (scripts/release.sh builds one per architecture), its static
# libraries are linked in. Without it, the build links against link stubs (.tbd files) listing
# the exports of the host's OpenSSL 3, with the host's headers, whose configuration fits any
# 64-bit target: enough to check that everything compiles and links for macOS, not to run.

set(pa_host_include "${CMAKE_BINARY_DIR}/host-include")
file(MAKE_DIRECTORY "${pa_host_include}")
function(pa_host_header_dir name probe)
  find_path(pa_dir_${name} ${probe} PATHS /usr/include /usr/local/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(CREATE_LINK "${pa_dir_${name}}/${name}" "${pa_host_include}/${name}" SYMBOLIC)
endfunction()
pa_host_header_dir(fmt fmt/format.h)
pa_host_header_dir(toml++ toml++/toml.h)
pa_host_header_dir(nlohmann nlohmann/json.hpp)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${pa_host_include}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
target_include_directories(tomlplusplus::tomlplusplus SYSTEM INTERFACE "${pa_host_include}")
target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${pa_host_include}")

if(NOT OPENSSL_ROOT_DIR)
  set(pa_stub "${CMAKE_BINARY_DIR}/openssl-stub")
  file(MAKE_DIRECTORY "${pa_stub}/include/openssl" "${pa_stub}/lib")
  find_path(pa_openssl_include openssl/ssl.h PATHS /usr/include /usr/local/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(GLOB pa_openssl_headers "${pa_openssl_include}/openssl/*.h")
  # The configuration headers sit in the host architecture's folder on Debian.
  find_path(pa_openssl_conf_include openssl/configuration.h
            PATHS /usr/include/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu /usr/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(GLOB pa_openssl_conf "${pa_openssl_conf_include}/openssl/*.h")
  file(COPY ${pa_openssl_headers} ${pa_openssl_conf} DESTINATION "${pa_stub}/include/openssl")

  find_program(PA_NM NAMES nm llvm-nm llvm-nm-14 REQUIRED)
  set(pa_targets "[ ${CMAKE_SYSTEM_PROCESSOR}-macos ]")
  foreach(lib ssl crypto)
    find_library(pa_host_lib_${lib} NAMES lib${lib}.so.3 PATHS /usr/lib /usr/lib64
                 PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE} x86_64-linux-gnu aarch64-linux-gnu
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    execute_process(COMMAND "${PA_NM}" -D --defined-only "${pa_host_lib_${lib}}"
                    OUTPUT_VARIABLE pa_nm_out COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[^\n]+" pa_lines "${pa_nm_out}")
    set(pa_symbols "")
    foreach(line IN LISTS pa_lines)
      # "0000000000012345 T SSL_new@@OPENSSL_3.0.0": Mach-O names carry a leading underscore.
      if(line MATCHES "^[0-9a-f]+ [TDBR] ([A-Za-z0-9_]+)@")
        list(APPEND pa_symbols "_${CMAKE_MATCH_1}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES pa_symbols)
    list(JOIN pa_symbols ", " pa_symbol_text)
    set(pa_tbd "--- !tapi-tbd\ntbd-version: 4\ntargets: ${pa_targets}\n")
    string(APPEND pa_tbd "install-name: '/usr/local/opt/openssl@3/lib/lib${lib}.3.dylib'\n")
    string(APPEND pa_tbd "current-version: 3\ncompatibility-version: 3\n")
    string(APPEND pa_tbd "exports:\n  - targets: ${pa_targets}\n    symbols: [ ${pa_symbol_text} ]\n...\n")
    file(CONFIGURE OUTPUT "${pa_stub}/lib/lib${lib}.tbd" CONTENT "${pa_tbd}" @ONLY)
  endforeach()
  set(OPENSSL_ROOT_DIR "${pa_stub}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${OPENSSL_ROOT_DIR}")
set(OPENSSL_USE_STATIC_LIBS ${PA_SELF_CONTAINED})
# pkg-config may look only at OpenSSL's own .pc files: the host's describe Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${OPENSSL_ROOT_DIR}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
find_package(OpenSSL 3 REQUIRED)

# libcups: part of macOS (/usr/lib/libcups.2.dylib), linked through a link stub listing the
# exports of the host's libcups 2, with the host's <cups/*.h>, which describe the same API.
set(pa_cups_stub "${CMAKE_BINARY_DIR}/cups-stub")
file(MAKE_DIRECTORY "${pa_cups_stub}/include/cups" "${pa_cups_stub}/lib")
find_path(pa_cups_include cups/cups.h PATHS /usr/include /usr/local/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(GLOB pa_cups_headers "${pa_cups_include}/cups/*.h")
file(COPY ${pa_cups_headers} DESTINATION "${pa_cups_stub}/include/cups")
find_program(PA_NM NAMES nm llvm-nm llvm-nm-14 REQUIRED)
find_library(pa_host_lib_cups NAMES libcups.so.2 PATHS /usr/lib /usr/lib64
             PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE} x86_64-linux-gnu aarch64-linux-gnu
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
execute_process(COMMAND "${PA_NM}" -D --defined-only "${pa_host_lib_cups}"
                OUTPUT_VARIABLE pa_nm_out COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" pa_lines "${pa_nm_out}")
set(pa_symbols "")
foreach(line IN LISTS pa_lines)
  # "0000000000012345 T cupsServer" (libcups has no symbol versions; some builds may add them)
  if(line MATCHES "^[0-9a-f]+ [TDBR] ([A-Za-z0-9_]+)(@|$)")
    list(APPEND pa_symbols "_${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES pa_symbols)
list(JOIN pa_symbols ", " pa_symbol_text)
set(pa_targets "[ ${CMAKE_SYSTEM_PROCESSOR}-macos ]")
set(pa_tbd "--- !tapi-tbd\ntbd-version: 4\ntargets: ${pa_targets}\n")
string(APPEND pa_tbd "install-name: '/usr/lib/libcups.2.dylib'\n")
string(APPEND pa_tbd "current-version: 2\ncompatibility-version: 2\n")
string(APPEND pa_tbd "exports:\n  - targets: ${pa_targets}\n    symbols: [ ${pa_symbol_text} ]\n...\n")
file(CONFIGURE OUTPUT "${pa_cups_stub}/lib/libcups.tbd" CONTENT "${pa_tbd}" @ONLY)
list(APPEND CMAKE_FIND_ROOT_PATH "${pa_cups_stub}")

set(PA_GTEST_FROM_SOURCE ON)
