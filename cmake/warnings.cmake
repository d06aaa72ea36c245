# Known false positives under -Werror (included from the root file when
# QMX_WERROR is on).
#
# GCC 12 with optimisation reports -Wrestrict and -Wstringop-overread inside
# libstdc++'s own inlined copies (std::string's operator+ and insert,
# std::vector's insert of a range), on code that neither overlaps nor
# overreads (GCC bug 105329 and its kin). They are kept as warnings, not
# errors, and only for GCC 12 C++ builds that optimise (not Debug);
# everything else still fails the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(
    "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=restrict;-Wno-error=stringop-overread>")
endif()

# GCC 12 with AddressSanitizer reports -Wmaybe-uninitialized inside
# libstdc++'s <regex> (the std::function moved with each _NFA state), a
# false positive of the sanitizer's instrumentation. Only these builds keep
# it a warning; the plain ones (make test, deb, windows) still fail on it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND QMX_SANITIZE MATCHES "address")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-error=maybe-uninitialized>")
endif()
