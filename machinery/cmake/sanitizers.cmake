# Sanitizer builds (the asan, tsan and fuzz presets, with clang): every target
# in the tree, the extension libraries included, is compiled and linked with
# -fsanitize=<EXTLIB_SANITIZERS>, so the library's own code is checked inside
# the test programs that load it. A sanitized library takes its sanitizer
# runtime from the program that loads it, which is why the programs are
# sanitized too.
set(EXTLIB_SANITIZERS "" CACHE STRING
    "Comma-separated -fsanitize= list for every target, e.g. address,undefined")

if(EXTLIB_SANITIZERS)
  # Any finding stops the program, so a test cannot pass past one.
  add_compile_options(-fsanitize=${EXTLIB_SANITIZERS} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${EXTLIB_SANITIZERS})
endif()
