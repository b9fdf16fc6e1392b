/* Link map of kickstage.efi. The PE/COFF header (efi/pe_header.S) lies at
 * 0; it describes [_text, _etext) as the code section, [_data,
 * kickstage_own_end) as the data section, of which the file holds only the
 * initialised part (the rest is zero-initialised, filled by the firmware),
 * and the relocation records behind it as a section of their own. In the
 * file the sections follow each other at 512-byte alignment (their load
 * addresses, which objcopy writes by), in memory at 4 KiB (their link
 * addresses). The image is linked position independent at 0 and relocates
 * itself with the R_AARCH64_RELATIVE records of .rela.dyn. */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(ImageBase)

PE_FILE_ALIGN = 0x200;

SECTIONS
{
  .head 0x0 : {
    kickstage_image_start = .;          /* first byte of the loader */
    KEEP(*(.text.head))
  }
  ASSERT(SIZEOF(.head) <= PE_FILE_ALIGN, "PE headers larger than one file alignment unit")

  .text ALIGN(4096) : AT(PE_FILE_ALIGN) {
    _text = .;
    KEEP(*(.text.entry))
    *(.text .text.* .gnu.linkonce.t.*)
    . = ALIGN(16);
  }
  .rodata : {
    *(.srodata .rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(16);
  }
  .dynamic : { *(.dynamic) }
  _etext = .;

  /* Everything written at run time, relocation targets included. */
  .data ALIGN(4096) : AT(ALIGN(LOADADDR(.dynamic) + SIZEOF(.dynamic), PE_FILE_ALIGN)) {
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
    kickstage_data_in_file_end = .;   /* the file holds the data up to here */
  }
  .tbss : {
    *(.tbss .tbss.* .gnu.linkonce.tb.*)
    *(.tcommon)
    __tls_end = .;
  }
  ASSERT(ALIGNOF(.tdata) <= 16 && ALIGNOF(.tbss) <= 16,
         "thread-local data aligned beyond 16 bytes")
  _data_file_end = LOADADDR(.data) + (kickstage_data_in_file_end - _data);

  /* Zero-initialised data: in memory only, up to the next page. */
  .bss (NOLOAD) : {
    _bss = .;
    *(.sbss .scommon .dynbss .bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(16);
    _bss_end = .;
    . = ALIGN(4096);
  }
  kickstage_own_end = .;              /* end of the loader's own data */

  .rela.dyn : AT(ALIGN(_data_file_end, PE_FILE_ALIGN)) { *(.rela.dyn) *(.rela.*) }
  _edata = .;                         /* end of the image in memory */
  _file_end = ALIGN(LOADADDR(.rela.dyn) + SIZEOF(.rela.dyn), PE_FILE_ALIGN);

  /* The PE header's fields (efi/pe_header.S). */
  pe_headers_size = PE_FILE_ALIGN;
  pe_text_address = ABSOLUTE(_text);
  pe_text_size = _etext - _text;
  pe_text_file_offset = LOADADDR(.text);
  pe_text_file_size = ALIGN(pe_text_size, PE_FILE_ALIGN);
  pe_data_address = ABSOLUTE(_data);
  pe_data_size = kickstage_own_end - _data;
  pe_data_file_offset = LOADADDR(.data);
  pe_data_file_size = ALIGN(_data_file_end - LOADADDR(.data), PE_FILE_ALIGN);
  pe_rela_address = ABSOLUTE(ADDR(.rela.dyn));
  pe_rela_size = SIZEOF(.rela.dyn);
  pe_rela_file_offset = LOADADDR(.rela.dyn);
  pe_rela_file_size = _file_end - LOADADDR(.rela.dyn);
  pe_code_size = pe_text_file_size;
  pe_initialized_size = pe_data_file_size + pe_rela_file_size;
  pe_uninitialized_size = pe_data_size - (_data_file_end - LOADADDR(.data));
  pe_image_size = ALIGN(_edata, 4096);
  ASSERT(pe_data_file_size <= pe_data_size, "initialised data beyond the data section")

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
