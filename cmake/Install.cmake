# Install.cmake - what `cmake --install` puts in place besides the library (lib/), and the Debian package of it all.
install(TARGETS tess Tessivane timer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS scripts/tess-parallel DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/tess.1 man/Tessivane.1 man/timer.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(TV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessivane)
install(FILES LICENSE README.md DESTINATION ${TV_DOC_DIR})
# Where a Debian system looks for a package's licence.
install(FILES LICENSE DESTINATION ${TV_DOC_DIR} RENAME copyright)

# cpack -G DEB: one package, tessivane, with the programs, the library and its development files.
set(CPACK_PACKAGE_NAME tessivane)
set(CPACK_PACKAGE_VENDOR "the Tessivane developers")
set(CPACK_PACKAGE_CONTACT "the Tessivane developers <tessivane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LZSS compressor for huge text corpora, with a 1 TB window and a fast decoder")
set(CPACK_PACKAGE_DESCRIPTION "Tessivane compresses very large text files into byte-aligned LZSS tokens that reach up to
1 TB back, indexing the whole input with B-trees in RAM or in a swap file, and decodes
them at memory speed. The package holds the programs tess (a command line like zstd's),
tess-parallel, Tessivane and timer with their manual pages, and libtessivane (shared
and static), tessivane.h, tessivane.pc and the CMake package files. Licence: BSD 2-Clause.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
find_program(TV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12)")
endif()
include(CPack)
