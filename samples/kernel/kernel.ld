/* The sample kernel at a fixed physical address. The kernel info pages and
   the kernel options records are part of the writable load segment and are
   also marked by program headers of types 0x10 and 0x11 over the same bytes. */
ENTRY(_start)

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  kip 0x10 FLAGS(6);
  options 0x11 FLAGS(6);
}

SECTIONS {
  . = SAMPLE_LINK_ADDRESS;
  .text : { KEEP(*(.text.start)) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  . = ALIGN(4096);
  .kip : { KEEP(*(.kip)) } :data :kip
  .koptions : { KEEP(*(.koptions)) } :data :options
  .data : { *(.data .data.*) } :data
  .bss : {
    . = ALIGN(16);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    . += 0x4000;
    __stack_top = .;
    __bss_end = .;
  } :data
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) }
}
