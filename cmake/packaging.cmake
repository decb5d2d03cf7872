# The install rules beyond the two programs, and the Debian package.

install(FILES man/ospick.8 man/ospick-inspect.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

if(OSPICK_TESTS)
  add_test(NAME man-pages-lint
    COMMAND ${PROJECT_SOURCE_DIR}/man/check-man ${PROJECT_SOURCE_DIR}/man/ospick.8 ${PROJECT_SOURCE_DIR}/man/ospick-inspect.8)
  set_tests_properties(man-pages-lint PROPERTIES SKIP_RETURN_CODE 77)
endif()

# Debian package: cpack -G DEB in the build directory.
find_program(OSPICK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT OSPICK_DPKG_SHLIBDEPS)
  message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): the package would list no runtime dependencies")
endif()

set(OSPICK_PACKAGE_MAINTAINER "ospick developers <ospick@localhost>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ospick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ospick developers")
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
