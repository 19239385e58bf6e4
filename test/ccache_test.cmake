# ccache is used only when the build asks for it (PINGOLO_CCACHE): the project
# is configured with a ccache in a prefix of CMAKE_PREFIX_PATH, as Homebrew's
# is to the formula's build, and the generated build rules must name it as
# the compiler's launcher exactly when asked to. Run as
# `cmake -DSOURCE_DIR=… -DWORK_DIR=… -DGENERATOR=… [-DPREFIXES=a|b] -P` (a ctest
# test); PREFIXES are the calling build's own (on a Mac, Homebrew's kegs).
cmake_minimum_required(VERSION 3.20)
foreach(var SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
# A ccache that only passes the compiler line on.
set(ccache "${WORK_DIR}/prefix/bin/ccache")
set(prefixes "${WORK_DIR}/prefix")
if(PREFIXES)
  string(REPLACE "|" ";" given "${PREFIXES}")
  list(APPEND prefixes ${given})
endif()
file(WRITE "${ccache}" "#!/bin/sh\nexec \"$@\"\n")
file(CHMOD "${ccache}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The options given, and whether the build compiles through that ccache.
set(cases
  "default|NO"
  "asked|YES|-DPINGOLO_CCACHE=ON"
  "declined|NO|-DPINGOLO_CCACHE=OFF")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(POP_FRONT fields name want)
  set(build "${WORK_DIR}/${name}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}"
            -DPINGOLO_TESTS=OFF "-DCMAKE_PREFIX_PATH=${prefixes}" ${fields}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${name}: configuring failed (${status}):\n${out}")
    continue()
  endif()
  file(GLOB_RECURSE rules "${build}/build.ninja" "${build}/CMakeFiles/*/build.make")
  set(got NO)
  foreach(rule IN LISTS rules)
    file(READ "${rule}" text)
    string(FIND "${text}" "${ccache}" at)
    if(at GREATER_EQUAL 0)
      set(got YES)
    endif()
  endforeach()
  if(NOT rules)
    message(SEND_ERROR "${name}: no build rules found under ${build}")
  elseif(NOT got STREQUAL want)
    message(SEND_ERROR "${name} (${fields}): compiles through ${ccache}: ${got}, want ${want}")
  endif()
endforeach()
