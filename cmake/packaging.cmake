# The install rules beyond the two programs. The Debian package
# (debian/, dpkg-buildpackage) installs through the same rules.

if(OSPICK_TESTS)
  add_test(NAME man-pages-lint
    COMMAND ${PROJECT_SOURCE_DIR}/man/check-man ${PROJECT_SOURCE_DIR}/man/ospick.8 ${PROJECT_SOURCE_DIR}/man/ospick-inspect.8)
  set_tests_properties(man-pages-lint PROPERTIES SKIP_RETURN_CODE 77)
endif()

# --- Installed files beyond the programs -----------------------------------

# The version lives in project() above. debian/changelog's first entry
# must be this version's upstream part (its Debian revision, "-1", and an
# epoch left out), and both manual pages must name it in their .TH line, so a
# release moves all of them or does not configure. The upstream tarball
# (packaging/orig-tarball) leaves debian/ out; built from it, only the
# pages are checked.
set(_changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
if(EXISTS ${_changelog})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_changelog})
  file(STRINGS ${_changelog} _changelog_head LIMIT_COUNT 1)
  if(NOT _changelog_head MATCHES "^${PROJECT_NAME} \\(([0-9]+:)?([^)]+)\\) ")
    message(FATAL_ERROR "debian/changelog does not begin with a '${PROJECT_NAME} (VERSION) ...' line")
  endif()
  set(_changelog_version "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
  string(REGEX REPLACE "-[^-]*$" "" _upstream "${CMAKE_MATCH_2}")
  if(NOT _upstream STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "debian/changelog begins with version ${_changelog_version} (upstream ${_upstream}), "
      "project() says ${PROJECT_VERSION}: add the changelog entry for the new version, or give project() the "
      "changelog's upstream version")
  endif()
endif()
string(REPLACE "." "\\." _version_pattern "${PROJECT_VERSION}")
foreach(_page ospick.8 ospick-inspect.8)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/${_page})
  file(STRINGS ${PROJECT_SOURCE_DIR}/man/${_page} _title REGEX "^\\.TH " LIMIT_COUNT 1)
  if(NOT _title MATCHES "^\\.TH [^ ]+ 8 [0-9-]+ \"${PROJECT_NAME} ${_version_pattern}\" ")
    message(FATAL_ERROR "man/${_page} does not name ${PROJECT_NAME} ${PROJECT_VERSION} in its .TH line "
      "('.TH NAME 8 DATE \"${PROJECT_NAME} ${PROJECT_VERSION}\" ...'): ${_title}")
  endif()
endforeach()

# The manual pages go in as written; the Debian package compresses them
# (dh_compress), man reads either.
install(FILES man/ospick.8 man/ospick-inspect.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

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
  add_test(NAME bash-completion
    COMMAND ${PROJECT_SOURCE_DIR}/completion/completion-test ${_completions_build} $<TARGET_FILE:ospick-inspect>)
  set_tests_properties(bash-completion PROPERTIES SKIP_RETURN_CODE 77 LABELS unit)
endif()

# Zsh completion: one function file for both commands. zsh searches
# share/zsh/site-functions under /usr/local; Debian's own zsh searches
# /usr/share/zsh/vendor-completions for its packages (debian/rules says so).
set(OSPICK_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions" CACHE STRING
  "Where the zsh completion file goes (relative to the install prefix, or absolute)")
set(_zsh_build ${PROJECT_BINARY_DIR}/zsh-completions)
configure_file(completion/_ospick ${_zsh_build}/_ospick COPYONLY)
install(FILES ${_zsh_build}/_ospick DESTINATION ${OSPICK_ZSH_COMPLETION_DIR})
if(OSPICK_TESTS)
  add_test(NAME zsh-completion
    COMMAND ${PROJECT_SOURCE_DIR}/completion/zsh-completion-test ${_zsh_build} $<TARGET_FILE:ospick-inspect>)
  set_tests_properties(zsh-completion PROPERTIES SKIP_RETURN_CODE 77 LABELS unit)
endif()

# A stripped install (cmake --install --strip) also drops what Debian's
# own strip (dh_strip) drops from programs: the compilers' version stamps in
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
