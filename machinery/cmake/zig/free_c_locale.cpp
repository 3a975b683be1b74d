// Frees the C locale of the statically linked libc++ when a Windows DLL is
// unloaded.
//
// libc++ keeps one C locale for its own use, made by the Universal CRT's
// _create_locale the first time its stream set-up asks for it (std::__cloc),
// and never frees it: in a program that is harmless, but a DLL that carries
// its own libc++ would leak it (about 1 KB of the CRT's heap) on every unload
// and reload. This gives it back at unload, nothing more.
//
// The DLL's C runtime start-up runs the .CRT$XI initialisers before any C++
// one, and at unload runs its atexit functions last-registered first: so the
// function registered here runs after every static destructor of libc++,
// once nothing can use the locale any more.
#include <locale.h>
#include <stdlib.h>

#include <locale>

namespace {

void free_c_locale() { _free_locale(std::__cloc()); }

int register_free_c_locale() {
    // Should registering fail, the DLL still loads; only the locale stays.
    atexit(free_c_locale);
    return 0;
}

}  // namespace

extern "C" __attribute__((used, section(".CRT$XIU"))) int (*const extlib_register_free_c_locale)() =
    register_free_c_locale;
