/* Loads and stores in branch delay slots, each the first access to its
 * page, run exactly once with the branch: before a call and before a taken
 * branch, in a byte loop whose store is in the loop branch's delay slot,
 * and in the code the compiler makes of ordinary loops that fill memory
 * page by page and pass it to an import. Negative offsets reach the page
 * before their base register's. */
#include "check.h"
#include "extlib_imports.h"

/* Pages nothing has touched before the case that uses them. */
static int first_touch[6][1024] __attribute__((aligned(4096)));
static char bytes[2 * 4096] __attribute__((aligned(4096)));
static char text_buffer[4096 + 1] __attribute__((aligned(4096)));
static char flags[8 * 4096] __attribute__((aligned(4096)));

/* Each returns 1 if the first instruction after its branch ran once (it
 * adds 1 to v0), and stores 7 to, or adds what it loads from, *slot. */
int store_before_call(int* slot);
int load_before_call(int* slot);
int store_before_branch(int* slot);
int load_before_branch(int* slot);
/* Stores `value` into the `count` bytes from `out` (count > 0), its sb in
 * the bnez's delay slot, at offset -1 from the advanced pointer. */
void fill_bytes(char* out, int count, int value);
/* clang-format off */
__asm__(
    ".text\n"
    ".set push\n"
    ".set noreorder\n"
    ".globl store_before_call\n"
    ".type store_before_call, @function\n"
    "store_before_call:\n"
    "    addiu $sp, $sp, -8\n"
    "    sw $ra, 4($sp)\n"
    "    li $t0, 7\n"
    "    move $v0, $zero\n"
    "    jal add_one\n"
    "    sw $t0, 0($a0)\n"
    "    lw $ra, 4($sp)\n"
    "    jr $ra\n"
    "    addiu $sp, $sp, 8\n"
    ".globl load_before_call\n"
    ".type load_before_call, @function\n"
    "load_before_call:\n"
    "    addiu $sp, $sp, -8\n"
    "    sw $ra, 4($sp)\n"
    "    move $v0, $zero\n"
    "    jal add_one\n"
    "    lw $t1, 0($a0)\n"
    "    addu $v0, $v0, $t1\n"
    "    lw $ra, 4($sp)\n"
    "    jr $ra\n"
    "    addiu $sp, $sp, 8\n"
    "add_one:\n"
    "    addiu $v0, $v0, 1\n"
    "    jr $ra\n"
    "    nop\n"
    ".globl store_before_branch\n"
    ".type store_before_branch, @function\n"
    "store_before_branch:\n"
    "    li $t0, 7\n"
    "    move $v0, $zero\n"
    "    beq $zero, $zero, 1f\n"
    "    sw $t0, 0($a0)\n"
    "    addiu $v0, $v0, 100\n"
    "1:  addiu $v0, $v0, 1\n"
    "    jr $ra\n"
    "    nop\n"
    ".globl load_before_branch\n"
    ".type load_before_branch, @function\n"
    "load_before_branch:\n"
    "    move $v0, $zero\n"
    "    beq $zero, $zero, 1f\n"
    "    lw $t1, 0($a0)\n"
    "    addiu $v0, $v0, 100\n"
    "1:  addiu $v0, $v0, 1\n"
    "    jr $ra\n"
    "    addu $v0, $v0, $t1\n"
    ".globl fill_bytes\n"
    ".type fill_bytes, @function\n"
    "fill_bytes:\n"
    "1:  addiu $a1, $a1, -1\n"
    "    addiu $a0, $a0, 1\n"
    "    bnez $a1, 1b\n"
    "    sb $a2, -1($a0)\n"
    "    jr $ra\n"
    "    nop\n"
    ".set pop\n");
/* clang-format on */

/* Fills a page as ordinary code does, ends the text on the next page and
 * passes it on: GCC's -O2 code puts the loop's store in its branch's delay
 * slot and the zero byte's store in the tail call's. */
__attribute__((noinline)) static int fill_and_measure(void) {
    for (unsigned i = 0; i < 4096; ++i) {
        text_buffer[i] = (char)('a' + i % 26);
    }
    text_buffer[4096] = '\0';
    return label_width(text_buffer, 1.0f, 1);
}

/* Writes "end" just before `page_end`, through negative offsets from it
 * (the compiler cannot fold it into an address it knows). */
static void end_before(char* page_end) {
    __asm__("" : "+r"(page_end));
    page_end[-4] = 'e';
    page_end[-3] = 'n';
    page_end[-2] = 'd';
    page_end[-1] = '\0';
}

/* Marks a page no call has seen before, and measures the text. */
__attribute__((noinline)) static int measure_and_mark(const char* text, char* flag) {
    *flag = 1;
    return label_width(text, 1.0f, 1);
}

int main(void) {
    EXTLIB_CHECK(store_before_call(&first_touch[0][0]) == 1);
    EXTLIB_CHECK(first_touch[0][0] == 7);
    EXTLIB_CHECK(load_before_call(&first_touch[2][0]) == 1);
    EXTLIB_CHECK(store_before_branch(&first_touch[3][0]) == 1);
    EXTLIB_CHECK(first_touch[3][0] == 7);
    EXTLIB_CHECK(load_before_branch(&first_touch[4][0]) == 1);

    /* The loop crosses a page boundary; the bytes around it stay zero. */
    fill_bytes(bytes + 4000, 200, 'x');
    EXTLIB_CHECK(bytes[3999] == 0 && bytes[4200] == 0);
    int filled = 0;
    for (int i = 4000; i < 4200; ++i) {
        filled += bytes[i] == 'x';
    }
    EXTLIB_CHECK(filled == 200);
    /* Written through negative offsets at a page's end, read by the
     * library. */
    end_before(bytes + 4096);
    EXTLIB_CHECK(label_width(bytes + 4092, 1.0f, 1) == 3);

    EXTLIB_CHECK(fill_and_measure() == 4096);
    static const char* const texts[] = {"a", "bb", "ccc", "dddd", "e", "ff", "ggg", "hhhh"};
    int total = 0;
    for (int i = 0; i < 8; ++i) {
        total += measure_and_mark(texts[i], flags + i * 4096);
    }
    EXTLIB_CHECK(total == 20);
    int marked = 0;
    for (int i = 0; i < 8; ++i) {
        marked += flags[i * 4096];
    }
    EXTLIB_CHECK(marked == 8);
    return 0;
}
