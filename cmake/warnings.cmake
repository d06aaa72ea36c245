# Known false positives under -Werror (included from the root file when
# QMX_WERROR is on).
#
# GCC 12 with optimisation reports -Wrestrict and -Wstringop-overread inside
# libstdc++'s own inlined copies (std::string's operator+ and insert,
# std::vector's insert of a range), on code that neither overlaps nor
# overreads: GCC bug 105329 (also 105545, 106199), fixed in GCC 13. They are
# kept as warnings, not errors, and only for GCC 12 C++ builds that optimise
# (not Debug); everything else still fails the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(
    "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=restrict;-Wno-error=stringop-overread>")
endif()
