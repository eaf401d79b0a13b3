# The version texts come from one place: this file writes
# <build>/generated/velmora/version_info.h at build time (only when its
# content changes, so a new commit recompiles one file).
set(VELMORA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(VELMORA_VERSION_HEADER ${VELMORA_GENERATED_DIR}/velmora/version_info.h)
add_custom_target(velmora_version_info
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${VELMORA_VERSION_HEADER}
          -DPROJECT_VERSION=${PROJECT_VERSION}
          -DRELEASE_VERSION=${VELMORA_RELEASE_VERSION}
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteVersionInfo.cmake
  BYPRODUCTS ${VELMORA_VERSION_HEADER}
  COMMENT "Checking version information"
  VERBATIM)

if(VELMORA_BUILD_TESTS)
  add_test(NAME VersionInfo.BothBuildKinds
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -DWORK_DIR=${PROJECT_BINARY_DIR}
                   -P ${PROJECT_SOURCE_DIR}/cmake/TestVersionInfo.cmake)
endif()
