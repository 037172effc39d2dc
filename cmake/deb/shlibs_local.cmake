# Run by cpack before it builds the .deb (CPACK_PRE_BUILD_SCRIPTS): the
# dependency on libcurl that dpkg-shlibdeps then writes for both programs is
# the build's own minimum, in place of the one libcurl's symbols give.
# dpkg-shlibdeps reads debian/shlibs.local in the staging directory before any
# library's symbols file; CPack's DEB generator removes that debian/ again
# before packaging, and no other generator gets it.
# Without dpkg-shlibdeps CPack writes no Depends and says nothing, so the
# build stops here, naming what is missing.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(CERTPULL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT CERTPULL_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps not found: the package's Depends would miss its libraries "
                      "and their versions; install dpkg-dev (apt-get install dpkg-dev)")
endif()
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local"
     "libcurl 4 ${CPACK_CERTPULL_CURL_DEPENDS}\n")
