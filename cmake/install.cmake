# Installation and packaging, included at the end of the top-level
# CMakeLists.txt.
#
#   cmake --install build --prefix P     P/bin/weightedpicker2d
#                                        P/share/man/man1/weightedpicker2d.1.gz
#                                        P/share/bash-completion/completions/
#                                          weightedpicker2d
#                                        P/share/doc/weightedpicker2d/
#                                          copyright, changelog.gz
#   cd build && cpack -G DEB             weightedpicker2d_<version>_<arch>.deb
#                                        (the same files under /usr)

include(GNUInstallDirs)

install(TARGETS weightedpicker2d RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/weightedpicker2d.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME weightedpicker2d)
# The copyright file in the machine-readable format Debian asks for; the
# same terms as LICENSE.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page and the changelog are installed compressed, as Debian
# wants them: gzip -9n, so the files carry no name and no time stamp and the
# same sources give the same bytes. They are made together with the tool, so
# a tree where only the tool was built can be installed too. Without gzip
# they are installed as they are.
find_program(WP2D_GZIP gzip)
mark_as_advanced(WP2D_GZIP)
if(NOT WP2D_GZIP)
  message(STATUS "gzip was not found: the manual page and the changelog "
                 "are installed uncompressed (a Debian package built from "
                 "this tree does not pass lintian)")
endif()

# Installs packaging/NAME into DESTINATION, as NAME.gz when gzip is at hand.
function(wp2d_install_compressed name destination)
  set(source ${PROJECT_SOURCE_DIR}/packaging/${name})
  if(NOT WP2D_GZIP)
    install(FILES ${source} DESTINATION ${destination})
    return()
  endif()
  set(copy ${PROJECT_BINARY_DIR}/packaging/${name})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${WP2D_GZIP} -9nf ${copy}
    DEPENDS ${source}
    COMMENT "Compressing packaging/${name}"
    VERBATIM)
  add_custom_target(wp2d_${name}.gz ALL DEPENDS ${copy}.gz)
  add_dependencies(weightedpicker2d wp2d_${name}.gz)
  install(FILES ${copy}.gz DESTINATION ${destination})
endfunction()

wp2d_install_compressed(weightedpicker2d.1 ${CMAKE_INSTALL_MANDIR}/man1)
wp2d_install_compressed(changelog ${CMAKE_INSTALL_DOCDIR})

if(WP2D_SANITIZE)
  message(STATUS "WP2D_SANITIZE is on: a package built from this tree holds "
                 "a sanitizer build; package from the release preset")
endif()

# ---------------------------------------------------------------------------
# CPack: a Debian package by default.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "weightedpicker2d")
set(CPACK_PACKAGE_VENDOR "weightedPicker 2D developers")
set(CPACK_PACKAGE_CONTACT "weightedPicker 2D developers <${WP2D_BUG_EMAIL}>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "sample records from two dimensions with given probabilities")
# Wrapped by hand: the Debian control file keeps the line breaks.
set(CPACK_PACKAGE_DESCRIPTION
    "weightedpicker2d reads rows of (first dimension, second dimension,
probability) from a delimited text file and, for every value of the first
dimension, draws a fixed number of second-dimension values with those
probabilities. The draws come from a generator that is never seeded, so
the same input and count give the same output on every run and every
machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")

# Shared-library dependencies: computed from the binary where dpkg-shlibdeps
# (package dpkg-dev) is at hand, otherwise the versions a GCC 12 build on
# Debian 12 needs (GLIBC_2.34, GLIBCXX_3.4.29, GCC_3.0).
find_program(WP2D_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(WP2D_DPKG_SHLIBDEPS)
# The decompression libraries the build found (cmake/compression.cmake) come
# in addition, with the versions dpkg-shlibdeps gives on Debian 12.
if(WP2D_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(wp2d_depends "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
  if(WP2D_HAVE_ISAL)
    string(APPEND wp2d_depends ", libisal2 (>= 2.19.0)")
  elseif(WP2D_HAVE_ZLIB)
    string(APPEND wp2d_depends ", zlib1g (>= 1:1.1.4)")
  endif()
  if(WP2D_HAVE_ZSTD)
    string(APPEND wp2d_depends ", libzstd1 (>= 1.5.2)")
  endif()
  if(WP2D_HAVE_LZMA)
    string(APPEND wp2d_depends ", liblzma5 (>= 5.1.1alpha+20120614)")
  endif()
  if(WP2D_HAVE_BZIP2)
    string(APPEND wp2d_depends ", libbz2-1.0")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${wp2d_depends}")
endif()

include(CPack)
