# Installation beyond certpull and certpull-run (the man pages, the systemd
# units and generator, the example instance configuration and the contrib/
# examples)
# and the Debian package built from it with `cpack -G DEB` in the build dir.
#
# The package holds exactly what `cmake --install` installs. Only certpull,
# certpull-run and the files below have install rules: the test builds
# certpull-localtest, certpull-run-localtest, certpull-run-quickcheck and the
# tests have none, so they can never end up in the package.
#
# The units name /usr/bin/certpull-run, which reads /etc/certpull/, the
# paths of the package (prefix /usr); an install under another prefix puts
# the programs beside its own files, and the units, which go where systemd
# looks whatever the prefix, need editing.

# The package's name. A build for a second service gets a name of its own,
# e.g. -DCERTPULL_PACKAGE_NAME=certpull-staging
# -DCERTPULL_SERVICE_HOST=staging-certs.example.com; it installs the same
# files, so it stands in for certpull (see below).
set(CERTPULL_PACKAGE_NAME certpull CACHE STRING "Name of the Debian package")
if(NOT CERTPULL_PACKAGE_NAME MATCHES "^[a-z0-9][a-z0-9.+-]+$")
  message(FATAL_ERROR "CERTPULL_PACKAGE_NAME '${CERTPULL_PACKAGE_NAME}' is no Debian package name "
                      "(lower-case letters, digits, '.', '+', '-'; two characters at least)")
endif()
# Debian keeps a package's documents in /usr/share/doc/<package>; a directory
# given on the command line still wins.
if(NOT DEFINED CACHE{CMAKE_INSTALL_DOCDIR})
  set(CMAKE_INSTALL_DOCDIR share/doc/${CERTPULL_PACKAGE_NAME})
endif()

include(GNUInstallDirs)

# Man pages are installed gzip-compressed, as Debian ships them.
find_program(GZIP_EXECUTABLE gzip)
foreach(page certpull certpull-run)
  set(source ${PROJECT_SOURCE_DIR}/docs/${page}.1)
  if(GZIP_EXECUTABLE)
    set(compressed ${PROJECT_BINARY_DIR}/${page}.1.gz)
    add_custom_command(
      OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/${page}.1
      # -n leaves out name and time, so the same page gives the same bytes.
      COMMAND ${GZIP_EXECUTABLE} -9 -n -f ${PROJECT_BINARY_DIR}/${page}.1
      DEPENDS ${source}
      COMMENT "Compressing the ${page}(1) man page"
      VERBATIM)
    string(REPLACE "-" "_" target ${page})
    add_custom_target(${target}_man_page ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

install(FILES
          ${PROJECT_SOURCE_DIR}/contrib/README.md
          ${PROJECT_SOURCE_DIR}/contrib/certpull.cron
          ${PROJECT_SOURCE_DIR}/contrib/haproxy.cfg
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The units and the generator go where the build host's systemd says, as its
# debhelper does: /lib/systemd on Debian 12, /usr/lib/systemd from 13 on. A
# package holding the other spelling of systemd's directory counts as its only
# owner there, and dpkg warns at purge that it could not remove it. Without
# systemd.pc (a host without systemd's development files), /usr/lib/systemd.
# The generator's drop-ins name it under /usr/lib, the same file where /usr is
# merged, as Debian 12 and later are.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(certpull_found_unit_dir systemd systemdsystemunitdir)
  pkg_get_variable(certpull_found_generator_dir systemd systemdsystemgeneratordir)
endif()
if(NOT certpull_found_unit_dir OR NOT certpull_found_generator_dir)
  set(certpull_found_unit_dir /usr/lib/systemd/system)
  set(certpull_found_generator_dir /usr/lib/systemd/system-generators)
endif()
set(CERTPULL_SYSTEMD_UNIT_DIR ${certpull_found_unit_dir} CACHE PATH
    "Where the systemd units are installed")
set(CERTPULL_SYSTEMD_GENERATOR_DIR ${certpull_found_generator_dir} CACHE PATH
    "Where certpull-generator is installed")
install(TARGETS certpull-generator RUNTIME DESTINATION ${CERTPULL_SYSTEMD_GENERATOR_DIR})
# Installed, never enabled: an instance needs its configuration first.
install(FILES
          ${PROJECT_SOURCE_DIR}/contrib/certpull@.service
          ${PROJECT_SOURCE_DIR}/contrib/certpull@.timer
          ${PROJECT_SOURCE_DIR}/contrib/certpull.service
          ${PROJECT_SOURCE_DIR}/contrib/certpull.timer
        DESTINATION ${CERTPULL_SYSTEMD_UNIT_DIR})
# Absolute, since the package's /etc is not below its prefix /usr. The one file
# there is a conffile (cmake/deb/conffiles): dpkg keeps the operator's edits.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/instance.conf.example DESTINATION /etc/certpull)

# What Debian asks of every package's doc directory. The package is native
# (its version has no Debian revision), so the changelog is changelog.gz.
set(CERTPULL_CHANGELOG ${PROJECT_BINARY_DIR}/changelog.gz)
if(GZIP_EXECUTABLE)
  add_custom_command(
    OUTPUT ${CERTPULL_CHANGELOG}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/deb/changelog > ${CERTPULL_CHANGELOG}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/deb/changelog
    COMMENT "Compressing the package changelog")
  add_custom_target(certpull_changelog ALL DEPENDS ${CERTPULL_CHANGELOG})
  install(FILES ${CERTPULL_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian package. Built with CPack rather than debhelper: the build and every
# test already make the package from the build tree in one step, and the few
# things dh_installsystemd would write (stop on removal, the enable links and
# masks through deb-systemd-helper, nothing started on upgrade) are written by
# hand in cmake/deb/, each said in its script; piuparts and lintian check the
# result as they would a debhelper package's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CERTPULL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "certpull maintainers <certpull@example.com>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "install a domain's TLS key and certificate from a certificate service")
# The extended description; CPack puts the summary in front and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "certpull asks a certificate service over HTTPS for the current private key
and certificate of one domain, installs both files atomically at the paths
given, runs reload commands (such as nginx -t && nginx -s reload) without a
shell, and prints one outcome line. certpull-run renews the instances
configured in /etc/certpull/ over the same code, installing and reloading only
when the key or certificate changed, with a result and exit status for each,
a check that the web server serves the new certificate and expiry metrics for
the node exporter. The systemd units certpull@.service and certpull@.timer
renew one instance, certpull.service and certpull.timer all of them.

The certificate service's host is fixed at build time: this build asks
${CERTPULL_SERVICE_HOST}.")
# A package of another name holds the same paths (/usr/bin/certpull, the
# units, /etc/certpull), so one of them is installed at a time: it conflicts
# with certpull, and as every such package provides certpull, with each other
# one too (dpkg ignores the conflict with itself). It serves whatever depends
# on certpull, the version given for a versioned dependency; Replaces lets dpkg
# swap one for the other in one step.
if(NOT CERTPULL_PACKAGE_NAME STREQUAL "certpull")
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS certpull)
  set(CPACK_DEBIAN_PACKAGE_REPLACES certpull)
  set(CPACK_DEBIAN_PACKAGE_PROVIDES "certpull (= ${PROJECT_VERSION})")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The service is verified against the system trust store, which Debian fills
# from ca-certificates; a private CA through SSL_CERT_FILE works without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# The conffile list and the maintainer scripts: what dh_installsystemd's
# snippets do for the units, and the purge (see each script).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/deb/conffiles
    ${PROJECT_SOURCE_DIR}/cmake/deb/postinst
    ${PROJECT_SOURCE_DIR}/cmake/deb/prerm
    ${PROJECT_SOURCE_DIR}/cmake/deb/postrm)
# Control files with the modes lintian expects (0644, scripts 0755).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The build uses libcurl options of 7.85 and later, which the library's symbols
# do not reveal to dpkg-shlibdeps; the version is the one it is tested with.
set(CPACK_CERTPULL_CURL_DEPENDS "libcurl4 (>= 7.88)")
# The runtime libraries, with versions, read from the binaries by
# dpkg-shlibdeps; libcurl's minimum raised where dpkg-shlibdeps looks first,
# so it is named once. Without dpkg-shlibdeps (dpkg-dev) CPack would build a
# package with no Depends at all, so the package build stops instead
# (cmake/deb/shlibs_local.cmake); building and installing need it not.
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
if(NOT DPKG_SHLIBDEPS_EXECUTABLE)
  message(STATUS "dpkg-shlibdeps not found (dpkg-dev): cpack -G DEB will stop until it is "
                 "installed and the build configured again")
endif()
set(CPACK_CERTPULL_DPKG_SHLIBDEPS "${DPKG_SHLIBDEPS_EXECUTABLE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb/shlibs_local.cmake
                            ${PROJECT_SOURCE_DIR}/cmake/deb/reproducible.cmake)

include(CPack)
