# Every target of ours compiles warning-free with these.
add_library(cadro_warnings INTERFACE)
target_compile_options(cadro_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
# GCC 12 reports -Wrestrict inside std::string for `"text" + std::to_string(n)` at -O2 and above,
# a known false positive of that release; later releases do not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(cadro_warnings INTERFACE -Wno-restrict)
endif()
# CI builds with CADRO_WERROR=ON so a new warning fails the build instead of scrolling past.
option(CADRO_WERROR "Treat warnings of our own targets as errors" OFF)
if(CADRO_WERROR)
  target_compile_options(cadro_warnings INTERFACE -Werror)
endif()
