/* The guest side of an extension library: what guest C code needs to call
 * the library's exports. Compiled for the guest CPU (big-endian MIPS, o32).
 *
 *   #include "velkor_guest.h"
 *
 *   EXTLIB_IMPORT(int, native_lib_test, (const char* text));
 *
 *   int main(void) { return native_lib_test("Hello"); }
 *
 * An import is a stub function in the section .extlib_imports: the host
 * calls the library's export of the same name in its place, with the
 * arguments where the calling convention put them, and returns to the
 * caller with the export's result. Run on its own, a stub only returns. */
#ifndef VELKOR_GUEST_H
#define VELKOR_GUEST_H

#define EXTLIB_STRINGIFY_(x) #x
#define EXTLIB_STRINGIFY(x) EXTLIB_STRINGIFY_(x)

/* Declares `result name parameters` (the parameters in parentheses) as a
 * call into the extension library's export `name`. Use it once per import,
 * at file scope, in one source file of the program; declare the function
 * in the usual way wherever else it is called. */
/* Not formatted: clang-format realigns only part of the assembly text. */
/* clang-format off */
#define EXTLIB_IMPORT(result, name, parameters)                      \
    result name parameters;                                          \
    __asm__(".pushsection .extlib_imports, \"ax\", @progbits\n"      \
            ".globl " EXTLIB_STRINGIFY(name) "\n"                    \
            ".type " EXTLIB_STRINGIFY(name) ", @function\n"          \
            ".balign 8\n"                                            \
            ".set push\n"                                            \
            ".set noreorder\n"                                       \
            EXTLIB_STRINGIFY(name) ":\n"                             \
            "    jr $ra\n"                                           \
            "    nop\n"                                              \
            ".set pop\n"                                             \
            ".size " EXTLIB_STRINGIFY(name) ", 8\n"                  \
            ".popsection\n")
/* clang-format on */

/* Ends the program; `status` is the host's exit status. guest_start.c
 * calls it with main's result. */
void guest_exit(int status) __attribute__((noreturn));

/* The program's own entry, called by guest_start.c. */
int main(void);

#endif
