# Cross-compiles for macOS with Zig (zig cc / zig c++), which brings macOS's C headers, link stubs
# for libSystem and its own libc++; the linker ad-hoc signs arm64 programs.
#
#   cmake --preset macos-arm64          (or macos-x86_64; both set PA_MACOS_ARCH)
#
# Zig is looked for in PA_ZIG_DIR (cache variable or environment), then in the folder that
# scripts/install-deps.sh installs it to. PA_MACOS_MIN is the oldest macOS the programs run on.
# The programs cannot run here: nothing that needs to run a macOS program may be configured.
set(CMAKE_SYSTEM_NAME Darwin)

set(PA_MACOS_ARCH "$ENV{PA_MACOS_ARCH}" CACHE STRING "macOS architecture: arm64 or x86_64")
set(PA_MACOS_MIN "11.0" CACHE STRING "Oldest macOS version the programs run on")
if(PA_MACOS_ARCH STREQUAL "arm64")
  set(pa_zig_arch aarch64)
elseif(PA_MACOS_ARCH STREQUAL "x86_64")
  set(pa_zig_arch x86_64)
else()
  message(FATAL_ERROR "PA_MACOS_ARCH must be arm64 or x86_64 (got '${PA_MACOS_ARCH}')")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${PA_MACOS_ARCH})
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)  # one architecture per build; zig picks it
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)        # zig knows its own; there is no xcrun here
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

if(NOT PA_ZIG_DIR)
  if(DEFINED ENV{PA_ZIG_DIR})
    set(pa_zig_dir "$ENV{PA_ZIG_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(pa_zig_dir "$ENV{XDG_CACHE_HOME}/print-agent/zig-0.11.0")
  else()
    set(pa_zig_dir "$ENV{HOME}/.cache/print-agent/zig-0.11.0")
  endif()
  set(PA_ZIG_DIR "${pa_zig_dir}" CACHE PATH "Folder holding the zig program")
endif()
if(NOT EXISTS "${PA_ZIG_DIR}/zig")
  message(FATAL_ERROR "zig not found in ${PA_ZIG_DIR}: run scripts/install-deps.sh, or set PA_ZIG_DIR")
endif()

set(pa_zig_target "${pa_zig_arch}-macos.${PA_MACOS_MIN}")

# PA_ZIG_HOST_CLANG (the macos-* presets turn it on; releases leave it off): C++ is compiled by
# the host's clang where it is the same version as Zig's, given exactly the target, headers and
# macros that zig c++ gives its own clang; zig still links. Zig's clang is built against musl,
# whose allocator makes it spend a fifth more time on the same unit, and zig c++ cannot
# precompile headers. Without a host clang of that version, zig compiles.
option(PA_ZIG_HOST_CLANG "Compile C++ with the host's clang of Zig's clang version, link with zig" OFF)
set(PA_ZIG_COMPILER_FLAGS "")
if(PA_ZIG_HOST_CLANG)
  execute_process(COMMAND "${PA_ZIG_DIR}/zig" c++ --version OUTPUT_VARIABLE pa_zig_version)
  string(REGEX MATCH "clang version ([0-9]+)[.]" pa_match "${pa_zig_version}")
  set(pa_clang_major "${CMAKE_MATCH_1}")
  find_program(PA_HOST_CLANGXX NAMES clang++-${pa_clang_major} NO_CMAKE_FIND_ROOT_PATH)
  if(PA_HOST_CLANGXX AND pa_clang_major)
    # What zig c++ passes its clang for an unoptimised unit: the header folders and macros.
    set(pa_probe "${CMAKE_CURRENT_BINARY_DIR}/pa_zig_probe.cpp")
    file(WRITE "${pa_probe}" "")
    execute_process(COMMAND "${PA_ZIG_DIR}/zig" c++ -target ${pa_zig_target} -O0 "-###" -c "${pa_probe}"
                            -o "${pa_probe}.o"
                    ERROR_VARIABLE pa_zig_cc1 OUTPUT_QUIET)
    string(REGEX MATCHALL "\"-(isystem|D)\" \"[^\"]*\"" pa_pairs "${pa_zig_cc1}")
    set(pa_flags "")
    foreach(pair IN LISTS pa_pairs)
      string(REGEX REPLACE "^\"(-[a-zA-Z]+)\" \"([^\"]*)\"$" "\\1 '\\2'" pair "${pair}")
      string(APPEND pa_flags " ${pair}")
    endforeach()
    if(pa_flags MATCHES "-isystem")
      set(pa_triple "${PA_MACOS_ARCH}-apple-macosx${PA_MACOS_MIN}")
      set(PA_ZIG_COMPILER_FLAGS "--target=${pa_triple} -nostdinc${pa_flags}")
    endif()
  endif()
  if(NOT PA_ZIG_COMPILER_FLAGS)
    message(STATUS "No clang++-${pa_clang_major} that compiles as zig c++ does: zig compiles")
  endif()
endif()

# CMake wants one program per tool, so each zig command gets a small wrapper script, written
# beside zig (outside the build folder, so that the checks CMake compiles see the same ones).
set(pa_wrappers "${PA_ZIG_DIR}/wrappers/${pa_zig_target}")
if(PA_ZIG_COMPILER_FLAGS)
  set(pa_wrappers "${pa_wrappers}-host-clang")
endif()
foreach(tool cc c++ ar ranlib)
  if(tool STREQUAL "cc" OR tool STREQUAL "c++")
    # (zig's linker rejects -v, which CMake passes when it inspects the compiler)
    set(pa_command "for a; do shift; [ \"$a\" = -Wl,-v ] || set -- \"$@\" \"$a\"; done\n")
    if(tool STREQUAL "c++" AND PA_ZIG_COMPILER_FLAGS)
      # (compiling: -c; everything else, linking above all, is zig's)
      string(APPEND pa_command "for a; do\n  [ \"$a\" != -c ] || exec '${PA_HOST_CLANGXX}' "
                               "${PA_ZIG_COMPILER_FLAGS} \"$@\"\ndone\n")
    endif()
    string(APPEND pa_command "exec \"${PA_ZIG_DIR}/zig\" ${tool} -target ${pa_zig_target} \"$@\"")
  else()
    set(pa_command "exec \"${PA_ZIG_DIR}/zig\" ${tool} \"$@\"")
  endif()
  set(pa_script "#!/bin/sh\n${pa_command}\n")
  set(pa_file "${pa_wrappers}/${tool}")
  set(pa_old "")
  if(EXISTS "${pa_file}")
    file(READ "${pa_file}" pa_old)
  endif()
  if(NOT pa_old STREQUAL pa_script)  # rewritten only when it changes, which keeps ccache's hits
    file(WRITE "${pa_file}.tmp" "${pa_script}")
    file(CHMOD "${pa_file}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME "${pa_file}.tmp" "${pa_file}")
  endif()
endforeach()

set(CMAKE_C_COMPILER "${pa_wrappers}/cc")
set(CMAKE_CXX_COMPILER "${pa_wrappers}/c++")
set(CMAKE_AR "${pa_wrappers}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${pa_wrappers}/ranlib" CACHE FILEPATH "" FORCE)
# Homebrew-style install names are never used: the programs are not relinked once built.
set(CMAKE_INSTALL_NAME_TOOL "/bin/true" CACHE FILEPATH "" FORCE)

# Libraries and headers come only from the folders the project names (CMAKE_FIND_ROOT_PATH),
# never from the host's /usr, whose headers are Linux's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PA_MACOS_ARCH PA_MACOS_MIN PA_ZIG_DIR PA_ZIG_HOST_CLANG)
