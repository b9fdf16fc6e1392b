/* Link map of kickstage.efi. The PE/COFF header is part of the entry stub
 * (.text.head at 0); the header describes [_start, _data) as its code
 * section and [_data, _edata) as its data section, so everything the loader
 * needs at run time lies below _edata. The image is linked position
 * independent at 0 and relocates itself with the R_AARCH64_RELATIVE records
 * of .rela.dyn. */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(ImageBase)

SECTIONS
{
  .text 0x0 : {
    _text = .;
    kickstage_image_start = .;          /* first byte of the loader */
    KEEP(*(.text.head))
    *(.text .text.* .gnu.linkonce.t.*)
    . = ALIGN(16);
  }
  .rodata : {
    *(.srodata .rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(16);
  }
  _etext = .;
  _text_size = . - _text;
  .dynamic : { *(.dynamic) }

  /* Everything written at run time, relocation targets included. */
  .data : ALIGN(4096) {
    _data = .;
    *(.sdata .data .data1 .data.* .gnu.linkonce.d.*)
    *(.data.rel.ro .data.rel.ro.*)
    . = ALIGN(8);
    /* The three constructor tables, walked by efi_main in this order. */
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    __ctors_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.ctors))
    __ctors_end = .;
    *(.got.plt)
    *(.got)
    . = ALIGN(16);
  }

  /* Template of the thread-local block (picolibc keeps errno there). */
  .tdata : ALIGN(16) {
    __tls_start = .;
    *(.tdata .tdata.* .gnu.linkonce.td.*)
    __tdata_end = .;
  }
  .tbss : {
    *(.tbss .tbss.* .gnu.linkonce.tb.*)
    *(.tcommon)
    __tls_end = .;
  }
  ASSERT(ALIGNOF(.tdata) <= 16 && ALIGNOF(.tbss) <= 16,
         "thread-local data aligned beyond 16 bytes")

  /* Zero-initialised data takes file space: the PE header declares no
   * uninitialised section. */
  .bss : {
    _bss = .;
    *(.sbss .scommon .dynbss .bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(16);
    _bss_end = .;
  }
  kickstage_own_end = .;              /* end of the loader's own data */

  .rela.dyn : { *(.rela.dyn) *(.rela.*) }
  . = ALIGN(4096);
  _edata = .;                         /* the module area may start here */
  _data_size = . - _data;

  /* Not loaded: the dynamic symbol tables lie past the end of the image. */
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }

  /DISCARD/ : {
    *(.interp)
    *(.rel.reloc)
    *(.eh_frame .eh_frame_hdr)
    *(.note.GNU-stack .note.gnu.build-id .note.gnu.property)
    *(.comment)
  }
}
