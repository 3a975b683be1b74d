/* Guest memory as both sides change it: the program's initialised data
 * reaches the library whole, code the library rewrites runs as rewritten,
 * texts written across a page boundary by either side arrive whole, and a
 * store in a call's delay slot runs once, as does the first instruction it
 * calls. */
#include "check.h"
#include "extlib_imports.h"

/* A function in writable memory: "jr ra" and, in its delay slot,
 * "addiu v0, zero, 1", whose immediate is the word's low half. */
static unsigned code[2] __attribute__((aligned(8))) = {0x03e00008u, 0x24020001u};

static char pages[3 * 4096] __attribute__((aligned(4096)));

/* Initialised data of almost a page, so that from the data segment's
 * unaligned start its end lies in the next page: a text there. */
static char loaded[4000] = {[3996] = 'e', 'n', 'd'};

/* int delay_slot_call(int* slot): stores 0 to *slot in the delay slot of a
 * call whose first instruction adds 1 to the result. */
int delay_slot_call(int* slot);
/* clang-format off */
__asm__(
    ".text\n"
    ".globl delay_slot_call\n"
    ".type delay_slot_call, @function\n"
    ".set push\n"
    ".set noreorder\n"
    "delay_slot_call:\n"
    "    addiu $sp, $sp, -8\n"
    "    sw $ra, 4($sp)\n"
    "    move $v0, $zero\n"
    "    jal add_one\n"
    "    sw $zero, 0($a0)\n"
    "    lw $ra, 4($sp)\n"
    "    jr $ra\n"
    "    addiu $sp, $sp, 8\n"
    "add_one:\n"
    "    addiu $v0, $v0, 1\n"
    "    jr $ra\n"
    "    nop\n"
    ".set pop\n");
/* clang-format on */

int main(void) {
    /* Before the guest stores anything: the library sees the loaded text. */
    EXTLIB_CHECK(label_width(loaded + 3996, 1.0f, 1) == 3);

    int slot = 5;
    EXTLIB_CHECK(delay_slot_call(&slot) == 1);
    EXTLIB_CHECK(slot == 0);

    int (*returns_one)(void) = (int (*)(void))(void*)code;
    EXTLIB_CHECK(returns_one() == 1);
    /* The library negates the immediate (the guest is big-endian: the low
     * half of the word is its second halfword); the translated code of the
     * old one must go. */
    negate_all((short*)code + 3, 1);
    EXTLIB_CHECK(returns_one() == -1);

    /* Written by the library across the first page boundary. */
    char* boundary = pages + 4096;
    EXTLIB_CHECK(greet(boundary - 5, 64, "pages") == 13);
    EXTLIB_CHECK(same_text(boundary - 5, "Hello, pages!"));

    /* Written by the guest across the second, then read by the library. */
    char* second = pages + 2 * 4096 - 2;
    second[0] = 'a';
    second[1] = 'b';
    second[2] = 'c';
    second[3] = '\0';
    EXTLIB_CHECK(join(boundary - 5, second, "z") == 0);
    return 0;
}
