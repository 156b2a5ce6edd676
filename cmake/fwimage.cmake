# fwimage, the image library's command line; and installing the project:
# programs, man pages, bash completion, the library with its headers, a
# pkg-config file, a CMake package and a Debian package.

set(FWIMAGE_VERSION 1.5.0)

file(GLOB FWIMAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fwimage/*.cc)
add_executable(fwimage ${FWIMAGE_SOURCES})
target_compile_definitions(fwimage PRIVATE FWIMAGE_VERSION="${FWIMAGE_VERSION}")
target_link_libraries(fwimage PRIVATE imagelib)

# The end-to-end tests of fwimage run the built program.
if(TARGET testsupport)
  target_compile_definitions(testsupport PUBLIC FWIMAGE_BIN="${CMAKE_BINARY_DIR}/fwimage")
  file(GLOB FWIMAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/fwimage_*_test.cc)
  foreach(src ${FWIMAGE_TESTS})
    get_filename_component(name ${src} NAME_WE)
    add_dependencies(${name} fwimage)
  endforeach()
endif()
