/* PE/COFF header and entry of kickstage.efi, placed at 0 by kickstage.lds.
 *
 * Three sections: .text (code and read-only data), .data (written data; in
 * memory it goes on over the zero-initialised data, which the firmware
 * fills with zeros and the file does not hold) and .rela (the relocation
 * records, read once by the self-relocation, then free memory). The file
 * keeps each section at a 512-byte file alignment while the addresses keep
 * the 4 KiB section alignment; every size and position comes from the link
 * map as an absolute symbol.
 *
 * The entry applies the image's own R_AARCH64_RELATIVE records with
 * gnu-efi's _relocate and calls efi_main(image handle, system table); a
 * failed relocation is returned to the firmware. */

	.section .text.head, "a"
	.globl	ImageBase
	.hidden	ImageBase
ImageBase:
	.ascii	"MZ"
	.skip	58
	.long	pe_header - ImageBase

pe_header:
	.ascii	"PE\0\0"
	.short	0xAA64                  /* Machine: AArch64 */
	.short	3                       /* NumberOfSections */
	.long	0                       /* TimeDateStamp */
	.long	0                       /* PointerToSymbolTable */
	.long	0                       /* NumberOfSymbols */
	.short	section_table - optional_header
	.short	0x0206                  /* executable, no line numbers, no debug info */

optional_header:
	.short	0x020B                  /* PE32+ */
	.byte	0x02, 0x14              /* linker version */
	.long	pe_code_size            /* SizeOfCode */
	.long	pe_initialized_size     /* SizeOfInitializedData */
	.long	pe_uninitialized_size   /* SizeOfUninitializedData */
	.long	_start - ImageBase      /* AddressOfEntryPoint */
	.long	pe_text_address         /* BaseOfCode */

	.quad	0                       /* ImageBase */
	.long	0x1000                  /* SectionAlignment */
	.long	0x200                   /* FileAlignment */
	.short	0, 0                    /* operating system version */
	.short	0, 0                    /* image version */
	.short	0, 0                    /* subsystem version */
	.long	0                       /* Win32VersionValue */
	.long	pe_image_size           /* SizeOfImage */
	.long	pe_headers_size         /* SizeOfHeaders */
	.long	0                       /* CheckSum */
	.short	EFI_SUBSYSTEM           /* Subsystem */
	.short	0                       /* DllCharacteristics */
	.quad	0, 0, 0, 0              /* stack and heap reserve and commit */
	.long	0                       /* LoaderFlags */
	.long	6                       /* NumberOfRvaAndSizes */
	.quad	0, 0, 0, 0, 0, 0        /* no data directories: no PE base relocations */

section_table:
	.ascii	".text\0\0\0"
	.long	pe_text_size            /* VirtualSize */
	.long	pe_text_address         /* VirtualAddress */
	.long	pe_text_file_size       /* SizeOfRawData */
	.long	pe_text_file_offset     /* PointerToRawData */
	.long	0, 0                    /* PointerToRelocations, PointerToLinenumbers */
	.short	0, 0                    /* NumberOfRelocations, NumberOfLinenumbers */
	.long	0x60000020              /* code, execute, read */

	.ascii	".data\0\0\0"
	.long	pe_data_size
	.long	pe_data_address
	.long	pe_data_file_size
	.long	pe_data_file_offset
	.long	0, 0
	.short	0, 0
	.long	0xC0000040              /* initialised data, read, write */

	/* Writable: the image tool grows the last section over the module
	 * area, whose module entries the loader rewrites. */
	.ascii	".rela\0\0\0"
	.long	pe_rela_size
	.long	pe_rela_address
	.long	pe_rela_file_size
	.long	pe_rela_file_offset
	.long	0, 0
	.short	0, 0
	.long	0xC0000040
pe_headers_end:

	.section .text.entry, "ax"
	.globl	_start
	.hidden	_start
_start:
	stp	x29, x30, [sp, #-32]!
	mov	x29, sp
	stp	x0, x1, [sp, #16]
	mov	x2, x0
	mov	x3, x1
	adr	x0, ImageBase
	adrp	x1, _DYNAMIC
	add	x1, x1, #:lo12:_DYNAMIC
	bl	_relocate
	cbnz	x0, 1f
	ldp	x0, x1, [sp, #16]
	bl	efi_main
1:	ldp	x29, x30, [sp], #32
	ret
