# Installs a build into an empty prefix and checks the exact list of files it lays out, their
# modes, and that the installed agent starts.
#
#   cmake -DBUILD_DIR=build/ci "-DPROGRAMS=print-agent;print-agent-doctor" -P install_layout.cmake
cmake_minimum_required(VERSION 3.22)

set(prefix "${BUILD_DIR}/install-layout-test")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

set(expected
    share/doc/print-agent/CHANGELOG.md
    share/doc/print-agent/LICENSE
    share/doc/print-agent/README.md
    share/doc/print-agent/admin.md
    share/doc/print-agent/certificates.md
    share/doc/print-agent/config.example.toml
    share/doc/print-agent/deploy.md
    share/doc/print-agent/make-certs.sh
    share/doc/print-agent/performance.md
    share/doc/print-agent/protocol.md
    share/doc/print-agent/troubleshooting.md
    share/man/man5/print-agent.toml.5
    share/man/man8/print-agent.8)
foreach(program IN LISTS PROGRAMS)
  list(APPEND expected bin/${program})
endforeach()
if(CMAKE_HOST_APPLE)
  list(APPEND expected share/doc/print-agent/macos/deploy.sh share/doc/print-agent/macos/undeploy.sh
       share/doc/print-agent/macos/mdm-install.sh
       share/doc/print-agent/macos/extension-attributes/state.sh
       share/doc/print-agent/macos/extension-attributes/version.sh
       share/doc/print-agent/macos/extension-attributes/cert-expiry.sh)
else()
  list(APPEND expected lib/systemd/user/print-agent.service)
endif()
if("print-agent-doctor" IN_LIST PROGRAMS)
  list(APPEND expected share/man/man8/print-agent-doctor.8)
endif()
list(SORT expected)

file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
list(SORT found)
if(NOT found STREQUAL expected)
  list(JOIN found "\n  " f)
  list(JOIN expected "\n  " e)
  message(FATAL_ERROR "installed files differ\nfound:\n  ${f}\nexpected:\n  ${e}")
endif()

# Programs and the certificate script are executable; everything else is not.
foreach(path IN LISTS found)
  execute_process(COMMAND test -x "${prefix}/${path}" RESULT_VARIABLE not_exec)
  if(path MATCHES "^bin/|\\.sh$")
    if(NOT not_exec EQUAL 0)
      message(FATAL_ERROR "${path} is not executable")
    endif()
  elseif(not_exec EQUAL 0)
    message(FATAL_ERROR "${path} should not be executable")
  endif()
endforeach()

# The installed agent runs from its new place (-h prints the usage and exits 0).
execute_process(COMMAND "${prefix}/bin/print-agent" -h RESULT_VARIABLE rc ERROR_VARIABLE usage)
if(NOT rc EQUAL 0 OR NOT usage MATCHES "-config string")
  message(FATAL_ERROR "installed print-agent -h: status ${rc}\n${usage}")
endif()

list(JOIN found "\n  " f)
message(STATUS "installed into an empty prefix:\n  ${f}")
file(REMOVE_RECURSE "${prefix}")
