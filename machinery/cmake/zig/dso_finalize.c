/* Runs a shared library's __cxa_atexit handlers when it is unloaded.
 *
 * The C++ runtime registers its static destructors with __cxa_atexit under
 * the library's __dso_handle. On glibc it is the C runtime's crtbeginS.o that
 * runs them on dlclose, through __cxa_finalize; Zig links shared libraries
 * without that file, so the handlers outlive the unloaded code and the host
 * crashes when it exits. This is that one missing step, nothing more. */
extern char __dso_handle;
extern void __cxa_finalize(void* dso) __attribute__((weak));

__attribute__((destructor)) static void extlib_run_atexit_handlers(void) {
    if (__cxa_finalize) {
        __cxa_finalize(&__dso_handle);
    }
}
