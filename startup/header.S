/* SPDX-License-Identifier: MIT */
// The header area: the first 4 KiB of the image, loaded with it. It is at once an MS-DOS
// stub header, a 64-bit Arm Linux Image header and a PE32+ header with its section table
// (PE/COFF specification; Linux Documentation/arch/arm64/booting.rst). Values that follow
// from the link come from symbols the linker script computes; all others are fixed.

    .section .header, "a"
    .globl image_base
    .hidden image_base
image_base:
// MS-DOS header. Its first eight bytes are also the Linux Image header's two code words,
// which are never executed: the firmware enters the image at AddressOfEntryPoint.
    .ascii "MZ"                          // 0x000 e_magic
    .fill 54, 1, 0                       // 0x002 rest of the MS-DOS header: no stub program;
                                         //       Linux Image text offset, size, flags, reserved
    .long 0x644D5241                     // 0x038 Linux Image magic "ARMd"
    .long pe_signature - image_base      // 0x03C e_lfanew, the Linux Image PE header offset

pe_signature:
    .ascii "PE\0\0"                      // 0x040

// COFF file header
    .short 0xAA64                        // 0x044 Machine: IMAGE_FILE_MACHINE_ARM64
    .short 3                             // 0x046 NumberOfSections
    .long 0                              // 0x048 TimeDateStamp
    .long 0                              // 0x04C PointerToSymbolTable
    .long 0                              // 0x050 NumberOfSymbols
    .short optional_header_end - optional_header  // 0x054 SizeOfOptionalHeader
    // EXECUTABLE_IMAGE | LINE_NUMS_STRIPPED | LOCAL_SYMS_STRIPPED | LARGE_ADDRESS_AWARE |
    // DEBUG_STRIPPED. RELOCS_STRIPPED stays clear: the image may be placed anywhere.
    .short 0x022E                        // 0x056 Characteristics

// PE32+ optional header
optional_header:
    .short 0x20B                         // 0x058 Magic: PE32+
    .byte 2                              // 0x05A MajorLinkerVersion
    .byte 20                             // 0x05B MinorLinkerVersion
    .long pe_text_size                   // 0x05C SizeOfCode
    .long pe_data_size                   // 0x060 SizeOfInitializedData
    .long 0                              // 0x064 SizeOfUninitializedData
    .long pe_entry_rva                   // 0x068 AddressOfEntryPoint
    .long pe_text_rva                    // 0x06C BaseOfCode
    .quad 0                              // 0x070 ImageBase
    .long 0x1000                         // 0x078 SectionAlignment
    .long 0x200                          // 0x07C FileAlignment
    .short 0, 0                          // 0x080 Major/MinorOperatingSystemVersion
    .short 0, 0                          // 0x084 Major/MinorImageVersion
    .short 0, 0                          // 0x088 Major/MinorSubsystemVersion
    .long 0                              // 0x08C Win32VersionValue
    .long pe_image_size                  // 0x090 SizeOfImage: end of .data, not rounded up
    .long pe_headers_size                // 0x094 SizeOfHeaders
    .long 0                              // 0x098 CheckSum
    .short 10                            // 0x09C Subsystem: IMAGE_SUBSYSTEM_EFI_APPLICATION
    .short 0x0100                        // 0x09E DllCharacteristics: NX_COMPAT only
    .quad 0                              // 0x0A0 SizeOfStackReserve
    .quad 0                              // 0x0A8 SizeOfStackCommit
    .quad 0                              // 0x0B0 SizeOfHeapReserve
    .quad 0                              // 0x0B8 SizeOfHeapCommit
    .long 0                              // 0x0C0 LoaderFlags
    .long 6                              // 0x0C4 NumberOfRvaAndSizes
    // Export, import, resource, exception, certificate and base relocation tables: none.
    .fill 6 * 8, 1, 0                    // 0x0C8 data directories
optional_header_end:

// Section table
    .ascii ".reloc\0\0"                  // 0x0F8 an entry with no address and no bytes
    .long 0, 0, 0, 0                     //       VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData
    .long 0, 0                           //       PointerToRelocations, PointerToLinenumbers
    .short 0, 0                          //       NumberOfRelocations, NumberOfLinenumbers
    .long 0x42000040                     //       INITIALIZED_DATA | MEM_DISCARDABLE | MEM_READ

    .ascii ".text\0\0\0"                 // 0x120
    .long pe_text_size, pe_text_rva, pe_text_size, pe_text_rva
    .long 0, 0
    .short 0, 0
    .long 0x60000020                     //       CNT_CODE | MEM_EXECUTE | MEM_READ

    .ascii ".data\0\0\0"                 // 0x148
    .long pe_data_size, pe_data_rva, pe_data_size, pe_data_rva
    .long 0, 0
    .short 0, 0
    .long 0xC0000040                     //       INITIALIZED_DATA | MEM_READ | MEM_WRITE

// The rest of the header area holds the AArch64 NOP instruction word.
    .fill (0x1000 - (. - image_base)) / 4, 4, 0xD503201F   // 0x170 to 0xFFF
