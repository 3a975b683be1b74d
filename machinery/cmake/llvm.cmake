# LLVM's tools, as the build finds them: those of one major version, which
# Debian's llvm-19 names tool-19 (an unversioned tool on PATH stands in for a
# missing one). tools/llvm_tools.py, through which the Python tools and the
# macOS relink find theirs, and tools/setup-debian.sh read the version here.
set(EXTLIB_LLVM_MAJOR 19)

# extlib_find_llvm_tool(<variable> <tool> <what it does>): the path of
# <tool>-<major>, else of <tool>, in the cache variable <variable>.
function(extlib_find_llvm_tool variable tool doc)
  find_program(${variable} NAMES ${tool}-${EXTLIB_LLVM_MAJOR} ${tool}
               DOC "${doc} (Debian: llvm-${EXTLIB_LLVM_MAJOR})")
endfunction()

extlib_find_llvm_tool(EXTLIB_LLVM_OBJCOPY llvm-objcopy "Splits a Linux library's debug information off")
extlib_find_llvm_tool(EXTLIB_DSYMUTIL dsymutil "Makes a dylib's dSYM")
extlib_find_llvm_tool(EXTLIB_LLVM_STRIP llvm-strip "Strips a dylib")
