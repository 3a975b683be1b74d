/* Links a guest program for velkor-host's guest mode: one image in the
 * directly mapped segment, from 0x80000400 up (the CPU's exception vectors
 * take the first 1 KiB). The ELF headers are not loaded. */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
    code PT_LOAD;
    data PT_LOAD;
}

SECTIONS
{
    . = 0x80000400;
    .text : { *(.text.startup .text.startup.*) *(.text .text.*) } :code
    /* The import stubs: every function symbol in here is an import. */
    .extlib_imports : { *(.extlib_imports) } :code
    .rodata : { *(.rodata .rodata.*) } :code
    .data : ALIGN(16) { *(.data .data.*) } :data
    /* Small data, which code reaches from gp with a signed 16-bit offset. */
    . = ALIGN(16);
    _gp = . + 0x7ff0;
    .got : { *(.got) } :data
    .sdata : { *(.sdata .sdata.*) *(.lit8) *(.lit4) } :data
    .sbss : { *(.sbss .sbss.*) *(.scommon) } :data
    .bss : { *(.bss .bss.*) *(COMMON) } :data
    _end = .;
    /DISCARD/ : { *(.comment) *(.pdr) *(.gnu.attributes) *(.MIPS.abiflags) *(.reginfo) *(.note.*) }
}
