# Debian's hardening flags for optimised builds, as dpkg-buildflags gives
# them: with all hardening features on, less what it gives with all of them
# off, so its optimisation, debug and file-path flags stay out and the
# build type's own -O level holds. A packager's DEB_BUILD_MAINT_OPTIONS
# still counts (e.g. hardening=-fortify), as in a package build; its other
# features are on both sides and so stay out.
#
# dpkg before 1.22 knows neither stack clash protection nor control-flow
# protection; those two are added where the compiler takes them. PIE is
# asked for explicitly, not left to the compiler's default.
#
# The flags go to every target of an optimised build (Release,
# RelWithDebInfo, MinSizeRel), never to a sanitizer or fuzzing build. The
# C ones are kept in OSPICK_HARDENING_C_FLAGS (space-separated) for
# bench/run, whose floor program must be compiled as the tool is; the link
# ones show in the tool's link line, where bench/run takes its link options.

option(OSPICK_HARDENING "Optimised builds take Debian's hardening flags (dpkg-buildflags) when it is available" ON)

include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# The flags that dpkg-buildflags adds to VARIABLE (CFLAGS, ...) for hardening.
function(ospick_dpkg_hardening_flags variable out)
  # dpkg-buildflags splits the options at blanks and warns of an empty
  # one, so a blank never leads or trails (an unset or empty variable).
  string(STRIP "$ENV{DEB_BUILD_MAINT_OPTIONS}" packager)
  foreach(side with without)
    if(side STREQUAL with)
      string(STRIP "hardening=+all ${packager}" features)
    else()
      string(STRIP "${packager} hardening=-all" features)
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${features}"
              ${OSPICK_DPKG_BUILDFLAGS} --get ${variable}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed (status ${status})")
    endif()
    separate_arguments(${side} UNIX_COMMAND "${flags}")
  endforeach()
  if(without)
    list(REMOVE_ITEM with ${without})
  endif()
  set(${out} "${with}" PARENT_SCOPE)
endfunction()

set(_hardening_c)
set(_hardening_cxx)
set(_hardening_link)
find_program(OSPICK_DPKG_BUILDFLAGS dpkg-buildflags)
if(OSPICK_HARDENING AND NOT OSPICK_SANITIZE AND NOT OSPICK_FUZZ)
  if(OSPICK_DPKG_BUILDFLAGS)
    ospick_dpkg_hardening_flags(CPPFLAGS _cpp)
    ospick_dpkg_hardening_flags(CFLAGS _c)
    ospick_dpkg_hardening_flags(CXXFLAGS _cxx)
    ospick_dpkg_hardening_flags(LDFLAGS _link)
    set(_hardening_c ${_cpp} ${_c})
    set(_hardening_cxx ${_cpp} ${_cxx})
    set(_hardening_link ${_link})

    foreach(_flag -fstack-clash-protection -fcf-protection)
      string(MAKE_C_IDENTIFIER "OSPICK_HAS${_flag}" _has)
      if(NOT _flag IN_LIST _hardening_c)
        check_c_compiler_flag(${_flag} ${_has}_C)
        if(${_has}_C)
          list(APPEND _hardening_c ${_flag})
        endif()
      endif()
      if(NOT _flag IN_LIST _hardening_cxx)
        check_cxx_compiler_flag(${_flag} ${_has}_CXX)
        if(${_has}_CXX)
          list(APPEND _hardening_cxx ${_flag})
        endif()
      endif()
    endforeach()

    check_pie_supported(OUTPUT_VARIABLE _pie_output LANGUAGES C CXX)
    if(CMAKE_C_LINK_PIE_SUPPORTED AND CMAKE_CXX_LINK_PIE_SUPPORTED)
      list(APPEND _hardening_c ${CMAKE_C_COMPILE_OPTIONS_PIE})
      list(APPEND _hardening_cxx ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
      list(APPEND _hardening_link ${CMAKE_C_LINK_OPTIONS_PIE})
    else()
      message(WARNING "the linker cannot make position-independent executables: ${_pie_output}")
    endif()
    list(REMOVE_DUPLICATES _hardening_c)
    list(REMOVE_DUPLICATES _hardening_cxx)
    list(REMOVE_DUPLICATES _hardening_link)
    list(JOIN _hardening_c " " _shown)
    message(STATUS "Hardening flags for optimised builds: ${_shown}")
  else()
    message(STATUS "dpkg-buildflags not found (package dpkg-dev): no hardening flags beyond the compiler's defaults")
  endif()
endif()

set(_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
add_compile_options(
  "$<${_optimised}:$<$<COMPILE_LANGUAGE:C>:${_hardening_c}>>"
  "$<${_optimised}:$<$<COMPILE_LANGUAGE:CXX>:${_hardening_cxx}>>")
add_link_options("$<${_optimised}:${_hardening_link}>")

list(JOIN _hardening_c " " _joined)
set(OSPICK_HARDENING_C_FLAGS "${_joined}" CACHE INTERNAL "Hardening compile flags of optimised C builds")
