# SPDX-License-Identifier: MIT
# Install rules for kestal-supervisor, included from the top-level CMakeLists.txt.
#
#   cmake --install build --prefix /usr [--strip]
#
# installs the device's layout, the one that packaging/openwrt and
# packaging/systemd use:
#   lib/kestal/kestal-supervisor            the program directory (KESTAL_PROGRAM_DIR);
#                                           stripped (see below)
#   lib/kestal/config                       sample configuration
#   bin/kestal-status                       on the PATH; stripped too
#   share/man/man8/kestal-supervisor.8      manual page
#   share/man/man1/kestal-status.1          manual page
#
# The supervisor reads "config" from, and starts its programs in, the
# directory it was started from (the directory part of argv[0]), so the
# binary and its configuration go into the program directory itself, where
# the supervised programs (and m01_load) are installed too.
include(GNUInstallDirs)

set(_kestal_root "${CMAKE_CURRENT_LIST_DIR}/..")
set(KESTAL_PROGRAM_DIR "lib/kestal" CACHE STRING
    "The program directory, relative to the prefix: the supervisor, its config and the programs it starts")
set(KESTAL_STATUS_DIR "${CMAKE_INSTALL_BINDIR}")

install(TARGETS kestal-supervisor RUNTIME DESTINATION ${KESTAL_PROGRAM_DIR})
install(TARGETS kestal-status RUNTIME DESTINATION ${KESTAL_STATUS_DIR})

# A plain `cmake --install` strips the binary too: the device has a few
# megabytes of flash, and nobody debugs on it. `--strip` strips it already
# (CMAKE_INSTALL_DO_STRIP), and a strip tool of ":" (set by OpenWrt, whose
# packaging strips on its own) means "do not strip". The path follows
# DESTDIR and the prefix given at install time, not the configured one.
option(KESTAL_INSTALL_STRIP "Strip kestal-supervisor and kestal-status on every install" ON)
if(KESTAL_INSTALL_STRIP)
  if(NOT CMAKE_STRIP)
    message(WARNING "No strip tool found: the installed binaries keep their symbols")
  elseif(NOT CMAKE_STRIP STREQUAL ":")
    foreach(_kestal_target_dir kestal-supervisor:${KESTAL_PROGRAM_DIR} kestal-status:${KESTAL_STATUS_DIR})
      string(REPLACE ":" ";" _kestal_pair "${_kestal_target_dir}")
      list(GET _kestal_pair 0 _kestal_target)
      list(GET _kestal_pair 1 _kestal_dir)
      if(IS_ABSOLUTE "${_kestal_dir}")
        set(_kestal_bin_dir "${_kestal_dir}")
      else()
        set(_kestal_bin_dir "\${CMAKE_INSTALL_PREFIX}/${_kestal_dir}")
      endif()
      install(CODE "
        if(NOT CMAKE_INSTALL_DO_STRIP)
          set(_kestal_binary \"\$ENV{DESTDIR}${_kestal_bin_dir}/$<TARGET_FILE_NAME:${_kestal_target}>\")
          message(STATUS \"Stripping: \${_kestal_binary}\")
          execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${_kestal_binary}\"
                          RESULT_VARIABLE _kestal_strip_result)
          if(NOT _kestal_strip_result EQUAL 0)
            message(FATAL_ERROR \"${CMAKE_STRIP} failed on \${_kestal_binary}: \${_kestal_strip_result}\")
          endif()
        endif()
      ")
    endforeach()
  endif()
endif()

install(FILES "${_kestal_root}/packaging/config.sample"
        DESTINATION ${KESTAL_PROGRAM_DIR}
        RENAME config)
install(FILES "${_kestal_root}/doc/kestal-supervisor.8"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES "${_kestal_root}/doc/kestal-status.1"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
