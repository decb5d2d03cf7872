# The install rules beyond the two programs, and the Debian package.

if(OSPICK_TESTS)
  add_test(NAME man-pages-lint
    COMMAND ${PROJECT_SOURCE_DIR}/man/check-man ${PROJECT_SOURCE_DIR}/man/ospick.8 ${PROJECT_SOURCE_DIR}/man/ospick-inspect.8)
  set_tests_properties(man-pages-lint PROPERTIES SKIP_RETURN_CODE 77)
endif()

# --- Installed files beyond the programs -----------------------------------

# The version lives in project() above; packaging/changelog is a Debian
# changelog written by hand, and its first entry must be this version's,
# so a release moves both or does not configure.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _changelog_head LIMIT_COUNT 1)
if(NOT _changelog_head MATCHES "^${PROJECT_NAME} \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with a '${PROJECT_NAME} (VERSION) ...' line")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog begins with version ${CMAKE_MATCH_1}, project() says ${PROJECT_VERSION}: "
    "add the changelog entry for the new version, or give project() the changelog's version")
endif()

# Manual pages and the changelog go in compressed as Debian has them:
# gzip -9n, no file name and no time stamp in the header, so the same
# sources give the same bytes.
find_program(OSPICK_GZIP gzip REQUIRED)
set(_compressed)
foreach(_source man/ospick.8 man/ospick-inspect.8 packaging/changelog)
  get_filename_component(_name ${_source} NAME)
  set(_output ${PROJECT_BINARY_DIR}/compressed/${_name}.gz)
  add_custom_command(OUTPUT ${_output}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${OSPICK_GZIP} -DINPUT=${PROJECT_SOURCE_DIR}/${_source} -DOUTPUT=${_output}
            -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${_source} ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    COMMENT "Compressing ${_source}"
    VERBATIM)
  list(APPEND _compressed ${_output})
endforeach()
add_custom_target(ospick-compressed-docs ALL DEPENDS ${_compressed})
install(FILES ${PROJECT_BINARY_DIR}/compressed/ospick.8.gz ${PROJECT_BINARY_DIR}/compressed/ospick-inspect.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/compressed/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Lintian's overrides belong in the package only (the component is left
# out of plain installs and added to the package's below).
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME ${PROJECT_NAME} COMPONENT lintian EXCLUDE_FROM_ALL)

# Bash completion, where bash-completion looks for it: its pkg-config
# completionsdir, taken relative to the .pc file's prefix so that it
# follows the install prefix (share/bash-completion/completions under
# /usr, the same under /usr/local, which bash-completion also searches).
find_package(PkgConfig QUIET)
set(_completions_default ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(_completions_dir bash-completion completionsdir)
  pkg_get_variable(_completions_prefix bash-completion prefix)
  string(LENGTH "${_completions_prefix}/" _prefix_length)
  string(SUBSTRING "${_completions_dir}" 0 ${_prefix_length} _dir_start)
  if(_completions_dir AND _completions_prefix AND _dir_start STREQUAL "${_completions_prefix}/")
    string(SUBSTRING "${_completions_dir}" ${_prefix_length} -1 _completions_default)
  elseif(_completions_dir)
    set(_completions_default ${_completions_dir})
  endif()
endif()
set(OSPICK_BASH_COMPLETION_DIR "${_completions_default}" CACHE STRING
  "Where bash completion files go (relative to the install prefix, or absolute)")
# One script completes both commands; bash-completion loads a command's
# completion from the file of its name, so ospick-inspect links to it. The
# build tree holds the same layout for the completion test.
set(_completions_build ${PROJECT_BINARY_DIR}/bash-completion/completions)
configure_file(completion/ospick ${_completions_build}/ospick COPYONLY)
file(CREATE_LINK ospick ${_completions_build}/ospick-inspect SYMBOLIC)
install(FILES ${_completions_build}/ospick ${_completions_build}/ospick-inspect
  DESTINATION ${OSPICK_BASH_COMPLETION_DIR})
if(OSPICK_TESTS)
  add_test(NAME bash-completion COMMAND ${PROJECT_SOURCE_DIR}/completion/completion-test ${_completions_build})
  set_tests_properties(bash-completion PROPERTIES SKIP_RETURN_CODE 77 LABELS unit)
endif()

# A stripped install (cpack, cmake --install --strip) also drops what
# Debian's own strip drops from programs: the compilers' version stamps in
# .comment and the .note section. Deferred to the end of the configuration,
# so that it runs after every program's install rule wherever that lives.
function(ospick_strip_comments)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program ospick ospick-inspect)
        set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/\${program}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"\${file}\"
          RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"cannot strip .comment from \${file}\")
        endif()
      endforeach()
    endif()")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ospick_strip_comments)

# --- Debian package: cpack -G DEB in the build directory -------------------
find_program(OSPICK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT OSPICK_DPKG_SHLIBDEPS)
  message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): the package would list no runtime dependencies")
endif()

# A packager sets their own: -DOSPICK_PACKAGE_MAINTAINER="Name <address>".
# The default names the project; .example is a reserved domain, so no
# stranger receives mail meant for the maintainer.
if(OSPICK_PACKAGE_MAINTAINER STREQUAL "ospick developers <ospick@localhost>")
  # The former default, which lintian refuses (a host that is no domain).
  unset(OSPICK_PACKAGE_MAINTAINER CACHE)
endif()
set(OSPICK_PACKAGE_MAINTAINER "The ospick developers <ospick@ospick.example>"
  CACHE STRING "Maintainer field of the Debian package: \"Name <address>\"")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ospick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The ospick developers")
set(CPACK_PACKAGE_CONTACT "${OSPICK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pick the boot menu entry for the next boot and restart")
set(CPACK_PACKAGE_DESCRIPTION
  "ospick tells a boot manager kept in the leading sectors of the first BIOS
hard disk which of its menu entries to start at the next boot (by entry
number, the next entry, or by description, with an optional image file
name), writes that one-shot selection into the boot manager's menu data and
restarts the machine with /sbin/shutdown -r now. The disk is named in a
file drvmap.inf in the working directory.
.
ospick-inspect shows the boot manager data that ospick reads and, as a dry
run, what ospick would change; it never opens anything for writing.")
set(CPACK_STRIP_FILES ON)
# Everything a plain install puts in, and the lintian overrides.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};lintian;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSPICK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The restart command the tool runs on success.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd-sysv | sysvinit-core")
find_program(OSPICK_DPKG dpkg)
if(OSPICK_DPKG)
  execute_process(COMMAND ${OSPICK_DPKG} --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
include(CPack)
