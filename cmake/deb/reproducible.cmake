# Run by cpack before it builds the .deb (CPACK_PRE_BUILD_SCRIPTS): CPack's DEB
# generator stamps every member and the archives with SOURCE_DATE_EPOCH when the
# environment has it. Unless given, it is the time of the commit built, so two
# builds of one commit give the same bytes; outside a git checkout (and with no
# git) the package carries the time it was made.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR DEFINED ENV{SOURCE_DATE_EPOCH} OR NOT CPACK_CERTPULL_GIT)
  return()
endif()
execute_process(COMMAND "${CPACK_CERTPULL_GIT}" log -1 --format=%ct
                WORKING_DIRECTORY "${CPACK_CERTPULL_SOURCE_DIR}"
                OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
if(status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
endif()
