# Installation: programs, libraries, headers, pkg-config file, CMake
# package, manual pages, bash completions, documentation, and the Debian
# package built from the same rules (cpack -G DEB).
include(CMakePackageConfigHelpers)

install(TARGETS quill wren RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(TARGETS tote_shared EXPORT libtoteTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
install(TARGETS tote_static EXPORT libtoteTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${CMAKE_SOURCE_DIR}/libtote/include/tote.h ${CMAKE_SOURCE_DIR}/libtote/include/tote_entry.h
  ${TOTE_GENERATED_DIR}/tote_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# pkg-config: the shared library by default, `--static` adds what the
# static archive needs.
set(TOTE_PC_LIBS_PRIVATE ${TOTE_STATIC_LINK_NAMES})
list(REMOVE_ITEM TOTE_PC_LIBS_PRIVATE z lzma zstd lz4)
if(TOTE_ISAL_PC_FOUND)
  list(REMOVE_ITEM TOTE_PC_LIBS_PRIVATE isal)
endif()
list(TRANSFORM TOTE_PC_LIBS_PRIVATE PREPEND "-l")
list(JOIN TOTE_PC_LIBS_PRIVATE " " TOTE_PC_LIBS_PRIVATE)
list(JOIN TOTE_PC_REQUIRES_PRIVATE " " TOTE_PC_REQUIRES_PRIVATE)
# The prefix is found from the file's own place, so the installed tree can
# be moved (and installed with --prefix after configuring).
file(RELATIVE_PATH TOTE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TOTE_PC_TO_PREFIX "${TOTE_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/libtote.pc.in ${CMAKE_BINARY_DIR}/libtote.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/libtote.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# CMake package: find_package(libtote CONFIG) gives libtote::tote (shared,
# or static when the consumer builds with BUILD_SHARED_LIBS off or sets
# LIBTOTE_USE_STATIC), plus libtote::tote_shared and libtote::tote_static.
set(TOTE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libtote)
install(EXPORT libtoteTargets NAMESPACE libtote:: DESTINATION ${TOTE_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/libtoteConfig.cmake.in
  ${CMAKE_BINARY_DIR}/libtoteConfig.cmake INSTALL_DESTINATION ${TOTE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/libtoteConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/libtoteConfig.cmake ${CMAKE_BINARY_DIR}/libtoteConfigVersion.cmake
  DESTINATION ${TOTE_CMAKE_DIR} COMPONENT development)

# Manual pages, completions, documentation.
install(FILES ${CMAKE_SOURCE_DIR}/man/quill.1 ${CMAKE_SOURCE_DIR}/man/wren.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES ${CMAKE_SOURCE_DIR}/man/libtote.3 ${CMAKE_SOURCE_DIR}/man/tote_entry.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
install(FILES ${CMAKE_SOURCE_DIR}/completions/quill ${CMAKE_SOURCE_DIR}/completions/wren
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT programs)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)

# One Debian package holding the programs, the shared library and the
# development files; its dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libtote)
set(CPACK_PACKAGE_VENDOR "libtote developers")
set(CPACK_PACKAGE_CONTACT "libtote developers <libtote@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "archive library with the quill and wren archivers")
set(CPACK_PACKAGE_DESCRIPTION "libtote reads and writes tar, cpio, zip, ISO 9660, mtree, xar, ar and\nshar archives with gzip, bzip2, xz, lzma and compress; quill (tar-style)\nand wren (cpio-style) are built on it.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
