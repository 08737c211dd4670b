# Every target of ours compiles warning-free with these.
add_library(cadro_warnings INTERFACE)
target_compile_options(cadro_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local)
