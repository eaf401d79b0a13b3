# Checks the version texts of both build kinds; run by ctest in script mode.
set(out "${WORK_DIR}/version_info_test.h")
foreach(kind dev release)
  if(kind STREQUAL "release")
    set(rel "0.1.0")
  else()
    set(rel "")
  endif()
  file(REMOVE "${out}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DOUTPUT=${out}
                          -DPROJECT_VERSION=0.1 -DRELEASE_VERSION=${rel}
                          -P ${SOURCE_DIR}/cmake/WriteVersionInfo.cmake
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "WriteVersionInfo failed for the ${kind} build")
  endif()
  file(READ "${out}" content)
  if(kind STREQUAL "release")
    set(patterns "FULL_VERSION \"0\\.1\\.0 \\([0-9a-f]+|unknown\\)\""
                 "SHORT_VERSION \"0\\.1\"" "RELEASE_VERSION \"0\\.1\\.0\"")
  else()
    set(patterns "FULL_VERSION \"trunk version ([0-9a-f]+|unknown)\""
                 "SHORT_VERSION \"0\\.1\"" "RELEASE_VERSION \"0\\.1\"")
  endif()
  foreach(p ${patterns})
    if(NOT content MATCHES "${p}")
      message(FATAL_ERROR "${kind} build: no match for ${p} in:\n${content}")
    endif()
  endforeach()
endforeach()
file(REMOVE "${out}")
