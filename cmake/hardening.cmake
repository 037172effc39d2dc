# The hardening Debian builds its packages with (dpkg-buildflags with
# hardening=+all), for every target of every build type: the package, the
# benchmark and the tests run the same code the same way.
#
# bookworm's dpkg-buildflags gives -fstack-protector-strong, -D_FORTIFY_SOURCE=2,
# -Wformat -Werror=format-security, PIE (gcc's default there) and
# -Wl,-z,relro -Wl,-z,now; later releases add -fstack-clash-protection and,
# on x86, -fcf-protection, taken here wherever the compiler has them.

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Off only to measure what binding every symbol at start costs (bench/README.md).
option(CERTPULL_BIND_NOW "Link with -z now (resolve every symbol at start)" ON)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "CERTPULL_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    add_compile_options(${flag})
  endif()
endforeach()

# Fortify needs optimisation (glibc warns without it, an error with
# CERTPULL_WERROR), and sanitizer builds go without it: the sanitizers do not
# support it (AddressSanitizer's FAQ), the __*_chk calls it substitutes can
# escape their checks.
# Flags that set a level of their own (a distribution's CXXFLAGS) keep it;
# -U first, for compilers that define it themselves (Ubuntu's gcc).
if(NOT CERTPULL_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

# Relocations read-only after start; with -z now every symbol is bound at
# start, so the table of them can be read-only too.
add_link_options(LINKER:-z,relro)
if(CERTPULL_BIND_NOW)
  add_link_options(LINKER:-z,now)
endif()
