# Build number and date come from the commit (or SOURCE_DATE_EPOCH), so the
# same commit gives the same kickstage.efi.
find_package(Git QUIET)
set(KICKSTAGE_BUILD_NUMBER 0)
set(KICKSTAGE_BUILD_EPOCH 0)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(KICKSTAGE_BUILD_EPOCH $ENV{SOURCE_DATE_EPOCH})
endif()
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _n
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _r)
  if(_r EQUAL 0)
    set(KICKSTAGE_BUILD_NUMBER ${_n})
  endif()
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _t
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _r)
    if(_r EQUAL 0 AND NOT _t STREQUAL "")
      set(KICKSTAGE_BUILD_EPOCH ${_t})
    endif()
  endif()
endif()
# Rendered like "Sat Aug 24 16:50:25 CEST 2024" in UTC.
execute_process(COMMAND date -u -d @${KICKSTAGE_BUILD_EPOCH} "+%a %b %e %H:%M:%S UTC %Y"
  OUTPUT_VARIABLE KICKSTAGE_BUILD_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "  +" " " KICKSTAGE_BUILD_DATE "${KICKSTAGE_BUILD_DATE}")
set(KICKSTAGE_COMPILER_VERSION ${CMAKE_CXX_COMPILER_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in
  ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
# A new commit changes the build line: configure again when HEAD moves.
if(EXISTS ${CMAKE_SOURCE_DIR}/.git/HEAD)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/.git/HEAD)
  file(READ ${CMAKE_SOURCE_DIR}/.git/HEAD _head)
  if(_head MATCHES "^ref: ([^\n]+)")
    set(_ref ${CMAKE_SOURCE_DIR}/.git/${CMAKE_MATCH_1})
    if(EXISTS ${_ref})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ref})
    endif()
  endif()
endif()
