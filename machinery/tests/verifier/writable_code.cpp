// Test-only: a section of code that is writable too, which the verifier must
// report.
#if defined(_WIN32)
__asm__(".section .wxcode,\"xw\"\n.byte 0xc3\n.text\n");
#else
__asm__(".section .wxcode,\"awxR\",@progbits\n.byte 0xc3\n.text\n");
#endif
