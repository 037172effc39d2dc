# Run by cpack before it builds the .deb (CPACK_PRE_BUILD_SCRIPTS): the
# dependency on libcurl that dpkg-shlibdeps then writes for both programs is
# the build's own minimum, in place of the one libcurl's symbols give.
# dpkg-shlibdeps reads debian/shlibs.local in the staging directory before any
# library's symbols file; CPack's DEB generator removes that debian/ again
# before packaging, and no other generator gets it.
# Without dpkg-shlibdeps (found when the build was configured) CPack writes no
# Depends and says nothing, so the build stops here, naming what is missing.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(NOT CPACK_CERTPULL_DPKG_SHLIBDEPS OR NOT EXISTS "${CPACK_CERTPULL_DPKG_SHLIBDEPS}")
  message(FATAL_ERROR "dpkg-shlibdeps not found: the package would depend on none of the "
                      "libraries it needs; install dpkg-dev, configure the build again "
                      "(cmake -S . -B build), then run cpack")
endif()
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local"
     "libcurl 4 ${CPACK_CERTPULL_CURL_DEPENDS}\n")
