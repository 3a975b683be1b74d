// Test-only: an absolute address in code, which the dynamic loader must
// write at load time (a text relocation), when linked with -z notext.
__asm__(".text\n.globl extlib_fixture_text_address\n.hidden extlib_fixture_text_address\n"
        "extlib_fixture_text_address:\n.quad extlib_fixture_text_address\n");
