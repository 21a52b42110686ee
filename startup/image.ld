/* SPDX-License-Identifier: MIT */
/* Links the image at address 0 as it is loaded: the header area in the first 4 KiB, then
 * .text (code, read-only data and the dynamic table) from 0x1000, then .data on the next
 * 4 KiB boundary. The flat file is a copy of this memory from 0 to the end of .data, so
 * that every file offset equals its RVA. */

ENTRY(image_entry)

SECTIONS
{
    . = 0;
    .header : { KEEP(*(.header)) }

    . = 0x1000;
    .text : {
        KEEP(*(.text.image_entry))
        *(.text .text.*)
        *(.rodata.str* .rodata.cst*)
        *(.rodata .rodata.*)
    }
    /* lld keeps the dynamic table in an output section of its own; it lies inside the
     * range that the PE .text entry covers. */
    .dynamic : { *(.dynamic) }
    HIDDEN(text_contents_end = .);

    . = ALIGN(0x1000);
    .data : {
        *(.data .data.*)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x200);
    }
    HIDDEN(image_end = .);

    /* The symbol and hash tables of the shared link. They are needed only at link time;
     * the build clears their allocation flag so that they stay out of the file. */
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }

    /DISCARD/ : {
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp)
    }
}

HIDDEN(pe_headers_size = ABSOLUTE(SIZEOF(.header)));
HIDDEN(pe_entry_rva = ABSOLUTE(image_entry));
HIDDEN(pe_text_rva = ABSOLUTE(ADDR(.text)));
HIDDEN(pe_text_size = ABSOLUTE(ADDR(.data) - ADDR(.text)));
HIDDEN(pe_data_rva = ABSOLUTE(ADDR(.data)));
HIDDEN(pe_data_size = ABSOLUTE(SIZEOF(.data)));
HIDDEN(pe_image_size = ABSOLUTE(image_end));

ASSERT(SIZEOF(.header) == 0x1000, "the header area must fill the first 4 KiB exactly")
ASSERT(image_entry == 0x1000, "image_entry must be the first byte of .text")
ASSERT(SIZEOF(.data) % 0x200 == 0, ".data must fill whole 512-byte file blocks")
