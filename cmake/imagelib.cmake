# The image library's areas as static libraries, their public headers, and
# for each area a pkg-config file and a CMake component.

include(GNUInstallDirs)

set(IMAGELIB_AREAS sys crypto image ravlet pkcs11)
# What each area needs below it, for CMake and for pkg-config.
set(IMAGELIB_sys_DEPS ${CMAKE_DL_LIBS})
set(IMAGELIB_crypto_DEPS imagelib_sys OpenSSL::Crypto ZLIB::ZLIB)
set(IMAGELIB_image_DEPS imagelib_crypto PkgConfig::LIBELF)
# libusb for its headers: the area loads the library itself, when a key is
# first looked for (programs linked with --as-needed do not load it at start).
set(IMAGELIB_ravlet_DEPS imagelib_crypto PkgConfig::LIBUSB)
set(IMAGELIB_pkcs11_DEPS imagelib_crypto PkgConfig::P11KIT)
set(IMAGELIB_sys_PC_REQUIRES "")
set(IMAGELIB_crypto_PC_REQUIRES "imagelib-sys, libcrypto >= 3, zlib")
set(IMAGELIB_image_PC_REQUIRES "imagelib-crypto, libelf")
set(IMAGELIB_ravlet_PC_REQUIRES "imagelib-crypto, libusb-1.0")
set(IMAGELIB_pkcs11_PC_REQUIRES "imagelib-crypto, p11-kit-1")
set(IMAGELIB_sys_SUMMARY "system helpers: descriptors, byte order, hex text, diagnostics flag")
set(IMAGELIB_crypto_SUMMARY "AES-128/CMAC/CTR/HKDF, SHA-256, CRC-32 (zlib), P-256 ECDSA and ECDH, RSA keys")
set(IMAGELIB_image_SUMMARY "firmware images: Intel HEX and ELF loading, writers, signing, blob swap")
set(IMAGELIB_ravlet_SUMMARY "the ravlet USB security key: transport and signing conversations")
set(IMAGELIB_pkcs11_SUMMARY "signing keys on PKCS#11 tokens through p11-kit")

# The interface: only these headers are installed. The others are the
# areas' own (internal layouts, transport seams).
set(IMAGELIB_sys_HEADERS atomic_file.h endian.h fd.h hex.h prefaulted.h stdfds.h verbose.h
                         whole_file.h)
set(IMAGELIB_crypto_HEADERS aes.h crc32.h ecdh.h ecdsa.h key_file.h ossl.h passphrase.h publickey.h
                            secret.h sha256.h signer.h)
set(IMAGELIB_image_HEADERS image.h image_file.h signed_header.h)
set(IMAGELIB_ravlet_HEADERS ravlet.h ravlet_frames.h ravlet_signer.h)

set(IMAGELIB_pkcs11_HEADERS pkcs11.h)
# The signer seam (publickey.h and ecdsa.h include signer.h) and its holders.
list(APPEND IMAGELIB_crypto_HEADERS signer.h software_signer.h)
list(APPEND IMAGELIB_ravlet_HEADERS ravlet_signer.h)
list(REMOVE_DUPLICATES IMAGELIB_crypto_HEADERS)
list(REMOVE_DUPLICATES IMAGELIB_ravlet_HEADERS)

foreach(area ${IMAGELIB_AREAS})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/imagelib/${area}/*.cc)
  set(target imagelib_${area})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC ${IMAGELIB_${area}_DEPS})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
                                                $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${area})
  add_library(imagelib::${area} ALIAS ${target})
endforeach()
add_library(imagelib INTERFACE)
target_link_libraries(imagelib INTERFACE imagelib_image imagelib_ravlet imagelib_pkcs11)
add_library(imagelib::imagelib ALIAS imagelib)

# Installs the areas: headers under include/imagelib/AREA/, a static library,
# a pkg-config file imagelib-AREA.pc and a CMake component each; imagelib.pc
# and imagelib::imagelib stand for all of them.
function(imagelib_install version)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/imagelib)
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  # pkg-config: relative to the .pc file's own place, so any prefix works.
  file(RELATIVE_PATH IMAGELIB_PC_TO_PREFIX /prefix/${pc_dir} /prefix)
  set(IMAGELIB_VERSION ${version})
  foreach(area ${IMAGELIB_AREAS})
    set(headers)
    foreach(h ${IMAGELIB_${area}_HEADERS})
      list(APPEND headers ${CMAKE_SOURCE_DIR}/imagelib/${area}/${h})
    endforeach()
    install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/imagelib/${area})
    install(TARGETS imagelib_${area} EXPORT imagelib-${area}
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(EXPORT imagelib-${area} NAMESPACE imagelib:: FILE imagelib-${area}Targets.cmake
            DESTINATION ${cmake_dir})
    set(IMAGELIB_PC_NAME imagelib-${area})
    set(IMAGELIB_PC_SUMMARY ${IMAGELIB_${area}_SUMMARY})
    set(IMAGELIB_PC_REQUIRES ${IMAGELIB_${area}_PC_REQUIRES})
    set(IMAGELIB_PC_LIBS "-L\${libdir} -limagelib_${area}")
    configure_file(${CMAKE_SOURCE_DIR}/cmake/imagelib.pc.in
                   ${CMAKE_BINARY_DIR}/pkgconfig/imagelib-${area}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/imagelib-${area}.pc DESTINATION ${pc_dir})
  endforeach()
  install(TARGETS imagelib EXPORT imagelib-all)
  install(EXPORT imagelib-all NAMESPACE imagelib:: FILE imagelib-allTargets.cmake
          DESTINATION ${cmake_dir})
  set(IMAGELIB_PC_NAME imagelib)
  set(IMAGELIB_PC_SUMMARY "firmware image library: all of its areas")
  set(IMAGELIB_PC_REQUIRES "imagelib-image, imagelib-ravlet, imagelib-pkcs11")
  set(IMAGELIB_PC_LIBS "")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/imagelib.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/imagelib.pc
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/imagelib.pc DESTINATION ${pc_dir})

  include(CMakePackageConfigHelpers)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/imagelibConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/imagelibConfig.cmake
                                INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/imagelibConfigVersion.cmake
                                   VERSION ${version} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/imagelibConfig.cmake
                ${CMAKE_BINARY_DIR}/imagelibConfigVersion.cmake DESTINATION ${cmake_dir})
endfunction()
