/* Faults in cause_fault after one call, in the way FAULT names (built once
 * for each): every kind of CPU exception and of access outside guest memory
 * that a program commonly meets, and guest memory reached through the
 * uncached segment, which is outside it as every other alias is. */
#include "extlib_imports.h"

/* Where the calls of cases 6 and 7 go; volatile, so that the compiler
 * cannot see that they go nowhere. */
void (*volatile target)(void);

__attribute__((noinline)) static void cause_fault(void) {
#if FAULT == 1 /* a load past the end of guest memory */
    (void)*(volatile int*)0x90000000;
#elif FAULT == 2 /* a store through a null pointer */
    *(volatile int*)0 = 1;
#elif FAULT == 3 /* a load from the user segment */
    (void)*(volatile int*)0x00400000;
#elif FAULT == 4
    (void)*(volatile int*)0x80100001;
#elif FAULT == 5
    *(volatile short*)0x80100003 = 1;
#elif FAULT == 6 /* a call through a null pointer */
    target = 0;
    target();
#elif FAULT == 7 /* a jump to an address that is not an instruction's */
    target = (void (*)(void))0x80100002;
    target();
#elif FAULT == 8
    __asm__ volatile("break");
#elif FAULT == 9
    __asm__ volatile("syscall");
#elif FAULT == 10
    __asm__ volatile("teq $zero, $zero");
#elif FAULT == 11 /* a signed add that overflows */
    __asm__ volatile("lui $8, 0x7fff\n add $8, $8, $8" ::: "$8");
#elif FAULT == 12 /* an opcode MIPS III does not have */
    __asm__ volatile(".word 0x7c000000");
#elif FAULT == 13 /* a text the library cannot reach: past guest memory */
    native_lib_test((const char*)0x90000000);
#elif FAULT == 14 /* a load from guest memory's start through the uncached segment */
    (void)*(volatile int*)0xa0000400;
#elif FAULT == 15
    *(volatile int*)0xa0000400 = 1;
#elif FAULT == 16
    target = (void (*)(void))0xa0000400;
    target();
#elif FAULT == 17 /* a branch in a jump's delay slot, which the emulator cannot translate */
    __asm__ volatile(".set push\n.set noreorder\nla $8, 1f\njr $8\nbc1f 1f\nnop\n1:\n.set pop"
                     ::: "$8");
#elif FAULT == 18 /* a text that runs on past guest memory's end, in 80 KiB (--memory 81920): not \
                    whole 64 KiB units, which Windows maps memory in */
    volatile char* const end = (volatile char*)0x80014000;
    for (int i = 1; i <= 8; ++i) {
        end[-i] = 'x';
    }
    native_lib_test((const char*)(end - 8));
#else
#error "FAULT is 1 to 18"
#endif
}

int main(void) {
    native_lib_test("before the fault");
    cause_fault();
    return 0;
}
