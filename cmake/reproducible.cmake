# The same commit gives the same package bytes, whatever directory it is built
# in: the compiler writes the source and build directories into the objects
# (debug information, assertion texts) as "." instead.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
# The package's timestamps (see cmake/deb/reproducible.cmake), from the commit.
set(CPACK_CERTPULL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
find_program(GIT_EXECUTABLE git)
set(CPACK_CERTPULL_GIT "${GIT_EXECUTABLE}")
