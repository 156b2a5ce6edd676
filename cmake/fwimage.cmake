# fwimage, the image library's command line; and installing the project:
# programs, man pages, bash completion, the library with its headers, a
# pkg-config file, a CMake package and a Debian package.

set(FWIMAGE_VERSION 1.5.0)

file(GLOB FWIMAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fwimage/*.cc)
add_executable(fwimage ${FWIMAGE_SOURCES})
target_compile_definitions(fwimage PRIVATE FWIMAGE_VERSION="${FWIMAGE_VERSION}")
target_link_libraries(fwimage PRIVATE imagelib)
# Only what the program calls is loaded at start: libusb (with libudev) comes
# with the first ravlet command.
target_link_options(fwimage PRIVATE LINKER:--as-needed)
# Pipelines run fwimage often, as they run the flasher: the same static
# libcrypto and C++ runtime save most of the dynamic loader's start-up work.
if(FLASHER_STATIC AND NOT SANITIZE AND NOT FUZZ AND EXISTS ${OPENSSL_STATIC_CRYPTO})
  target_link_libraries(fwimage PRIVATE ${OPENSSL_STATIC_CRYPTO})
  target_link_options(fwimage PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
  # libelf and zlib too, when their static archives are there: two shared
  # libraries fewer to find, map and relocate on every start.
  find_library(LIBELF_STATIC libelf.a)
  find_library(ZLIB_STATIC libz.a)
  if(LIBELF_STATIC AND ZLIB_STATIC)
    target_link_libraries(fwimage PRIVATE ${LIBELF_STATIC} ${ZLIB_STATIC})
    target_link_options(fwimage PRIVATE -Wl,--as-needed)
  endif()
  # The static libcrypto brings some 17000 relocations of pointers: packed,
  # the loader reads 6 KiB of them instead of 400 KiB.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -Wl,-z,pack-relative-relocs FWIMAGE_PACKED_RELOCS)
  if(FWIMAGE_PACKED_RELOCS)
    target_link_options(fwimage PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endif()

# The end-to-end tests of fwimage run the built program.
if(TARGET testsupport)
  target_compile_definitions(testsupport PUBLIC FWIMAGE_BIN="${CMAKE_BINARY_DIR}/fwimage")
  file(GLOB FWIMAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/fwimage_*_test.cc)
  foreach(src ${FWIMAGE_TESTS})
    get_filename_component(name ${src} NAME_WE)
    add_dependencies(${name} fwimage)
  endforeach()
  # The example firmware is signed by fwimage before it is flashed.
  add_dependencies(example_firmware_test fwimage)
  # The ravlet commands run against simulated keys on a umockdev bus.
  if(TARGET ravlettestbed AND TARGET fwimage_ravlet_test)
    target_link_libraries(fwimage_ravlet_test PRIVATE ravlettestbed)
  endif()
  # Pass phrases typed at a pseudo-terminal, with the same harness.
  if(TARGET ravlettestbed AND TARGET fwimage_keys_test)
    target_link_libraries(fwimage_keys_test PRIVATE ravlettestbed)
  endif()
endif()

install(TARGETS flasher fwimage bootsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
imagelib_install(${FWIMAGE_VERSION})

# Man pages, compressed as Debian installs them; bash completion.
set(MAN_PAGES flasher fwimage bootsim flasher-dashboard)
find_program(GZIP gzip REQUIRED)
foreach(page ${MAN_PAGES})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND ${GZIP} -9n -c ${CMAKE_SOURCE_DIR}/man/${page}.1 >
                             ${CMAKE_BINARY_DIR}/man/${page}.1.gz
                     DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}.1 VERBATIM)
  list(APPEND MAN_OUTPUTS ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  install(FILES ${CMAKE_SOURCE_DIR}/completion/${page}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()
add_custom_target(man ALL DEPENDS ${MAN_OUTPUTS})
install(FILES ${MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's copyright statement, where Debian looks for it.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack -G DEB: one package with the programs and the library; dependencies
# from the shared libraries the programs actually link (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flasher)
set(CPACK_PACKAGE_VERSION ${FWIMAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "serial boot-loader flasher and firmware image tool for microcontrollers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "flasher writes Intel HEX or ELF firmware into a microcontroller through the boot\n\
loader on its serial line. fwimage inspects, converts, signs (RSA, P-256 ECDSA,\n\
blob swap; keys in files, on the ravlet or on PKCS#11 tokens), verifies, seals\n\
and opens firmware images. bootsim simulates the boot loader on a\n\
pseudo-terminal. flasher-dashboard serves the line's live view (a page and a\n\
JSON API) from the flasher's records database. Also the image library (static, in areas) with its headers,\n\
pkg-config files and CMake package.")
set(CPACK_PACKAGE_CONTACT "flasher maintainers <flasher@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs load libusb (the ravlet), libudev (flasher --list) and
# libsqlite3 or libpq (flasher --records) when a
# command needs them, so the shared libraries they link do not name them
# (flasher-dashboard links libsqlite3, libpq and libcivetweb: those come
# from dpkg-shlibdeps; Chart.js is read from libjs-chart.js).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libusb-1.0-0, libudev1, libsqlite3-0, libpq5, libjs-chart.js")
# Linking against the static libraries needs the development files of their
# dependencies: libcrypto and zlib for every area, libelf for the image, libusb
# for the ravlet, p11-kit for the PKCS#11 area.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libssl-dev (>= 3), zlib1g-dev, pkg-config")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libelf-dev, libusb-1.0-0-dev, libp11-kit-dev")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
