// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include "names.h"

namespace {

// Turns the command line into a Scenario. parse_scenario walks the arguments, looks each option up
// in the table from options(), and hands its text to that entry's apply function, which uses the
// parse_* helpers to fill one or more settings. The helpers return false on bad input, and
// parse_scenario turns that into a one-line error. Checks that involve more than one setting wait
// until the arguments are read, so options may come in any order. print_help formats the same
// table, so a new entry there is both accepted and documented.
bool parse_unsigned(const std::string& text, uint64_t& value) {
    std::string digits;
    for (char c : text) {
        if (c != '_') {
            digits += c;
        }
    }
    if (digits.empty() || digits[0] == '-' || digits[0] == '+') {
        return false;
    }
    int radix = 10;
    size_t start = 0;
    // A bare 0x is too short for this test, so it is read as decimal and refused at the x. Without
    // the prefix a number is decimal even with leading zeros: 010 is 10.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        radix = 16;
        start = 2;
    }
    uint64_t result = 0;
    for (size_t i = start; i < digits.size(); ++i) {
        char c = digits[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (radix == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (radix == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        // The bound on result * radix + digit is rearranged so that the test itself cannot
        // overflow. In decimal, with result at 1844674407370955161, a digit of 5 still fits (that
        // is UINT64_MAX) and a 6 is refused.
        if (result > (UINT64_MAX - digit) / radix) {
            return false;
        }
        result = result * radix + digit;
    }
    // Written only after the whole text has been accepted, so a refused number leaves the caller's
    // value as it was.
    value = result;
    return true;
}

// Strips one leading minus and leaves the rest to parse_unsigned, which refuses a second sign, an
// empty rest and a leading plus. Hexadecimal works with a sign too: -0x10 is -16.
bool parse_signed(const std::string& text, int64_t& value) {
    bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude;
    if (!parse_unsigned(negative ? text.substr(1) : text, magnitude)) {
        return false;
    }
    // The negative range reaches one further than the positive: a magnitude of 2^63 is accepted
    // with a minus sign and refused without one.
    if (negative ? magnitude > (1ull << 63) : magnitude > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    // The negation is done in unsigned arithmetic, where it wraps: 5 becomes 2^64 - 5, which
    // converts to -5. Negating a signed value instead would overflow for a magnitude of 2^63.
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Parses at 64 bits and then checks the range, so 0x100000000 is refused and not cut down to 0. On
// failure the caller's value is unchanged.
bool parse_u32(const std::string& text, UINT32& value) {
    uint64_t wide;
    if (!parse_unsigned(text, wide) || wide > UINT32_MAX) {
        return false;
    }
    value = static_cast<UINT32>(wide);
    return true;
}

// Tries the text as a status name first and as a number second. The number is not checked against
// the known statuses, so a run can return a code that has no name.
bool parse_status(const std::string& text, EFI_STATUS& status) {
    if (status_from_name(text, status)) {
        return true;
    }
    return parse_unsigned(text, status);
}

// UTF-8 to UTF-16: characters above U+FFFF become surrogate pairs.
bool utf8_to_utf16(const std::string& text, std::u16string& result) {
    // The result is emptied before decoding starts, so on failure it holds the characters decoded
    // so far and not its earlier text.
    result.clear();
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = text[i];
        uint32_t code;
        size_t length;
        // The high bits of the lead byte give the length of the sequence, and the bits left over
        // are the top bits of the character. A continuation byte (10xxxxxx) in this place matches
        // no case and is refused.
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            length = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop below would
        // read past it.
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = text[i + k];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 |
            // 0x29 = 0xE9.
            code = code << 6 | (next & 0x3F);
        }
        i += length;
        if (code >= 0x10000) {
            // The offset left after this subtraction is split into its upper bits and its low ten
            // bits. U+1F600 gives 0xF600, so the pair is 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200
            // = 0xDE00.
            code -= 0x10000;
            result += static_cast<char16_t>(0xD800 + (code >> 10));
            result += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            result += static_cast<char16_t>(code);
        }
    }
    return true;
}

// Reads pairs of hex digits, with spaces, colons and underscores ignored wherever they stand:
// "de:ad be_ef" is four bytes. Pairs are formed after the separators are gone, so "a:b" is the one
// byte 0xAB. Empty text succeeds with no bytes, which is how --load-options-hex "" asks for none.
bool parse_hex_bytes(const std::string& text, std::vector<UINT8>& bytes) {
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != ':' && c != '_') {
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        uint64_t byte;
        if (!isxdigit(static_cast<unsigned char>(digits[i])) ||
            !isxdigit(static_cast<unsigned char>(digits[i + 1])) ||
            !parse_unsigned("0x" + digits.substr(i, 2), byte)) {
            return false;
        }
        bytes.push_back(static_cast<UINT8>(byte));
    }
    return true;
}

// Keeps empty parts: "a,,b" gives three, and empty text gives one empty part, so the result has at
// least one element and callers may use the first without a check.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        // For the last part `end` is npos, and the oversized count makes substr take the rest of
        // the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Stricter than parse_unsigned, which would also take underscores and a 0x prefix; a revision's
// components may have neither.
bool all_decimal_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A revision as the report writes it, the minor revision's last digit as a component
// of its own that is left out when it is 0: 2.7 is 2.70, 2.3.1 is 2.31, 2.10 is 2.100,
// 1.0.2 is 1.02. The report never writes a component with a leading zero, so a
// two-digit one that has it is read as the specification's two-digit name: 1.02 and
// 2.00. Without a dot, the text is the whole 32-bit value (0x0002001F).
bool parse_revision(const std::string& text, UINT32& revision) {
    std::vector<std::string> parts = split(text, '.');
    if (parts.size() == 1) {
        return parse_u32(text, revision);
    }
    for (const std::string& part : parts) {
        // Five digits are enough for the 16-bit limit tested below, and they keep the arithmetic
        // on the components far from overflow. Since the parts are plain digits from here on, the
        // parse_unsigned calls below cannot fail and their results are not checked.
        if (!all_decimal_digits(part) || part.size() > 5) {
            return false;
        }
    }
    uint64_t major, tens, last_digit = 0;
    parse_unsigned(parts[0], major);
    parse_unsigned(parts[1], tens);
    const std::string& second = parts[1];
    if (parts.size() == 2 && second.size() == 2 && second[0] == '0') {
        last_digit = tens;  // 1.02: the minor revision itself
        tens = 0;
    } else if (second.size() > 1 && second[0] == '0') {
        return false;
    } else if (parts.size() == 3) {
        // The third component is the last decimal digit of the minor revision, so it must be a
        // single digit; two would carry into the tens.
        if (parts[2].size() != 1) {
            return false;
        }
        last_digit = static_cast<uint64_t>(parts[2][0] - '0');
    } else if (parts.size() > 3) {
        return false;
    }
    // 2.3.1 gives 3 * 10 + 1 = 31, 2.7 gives 70 and 2.10 gives 100. The result can exceed 16 bits,
    // as 2.6554 gives 65540, hence the range check that follows.
    uint64_t minor = tens * 10 + last_digit;
    if ((parts[0].size() > 1 && parts[0][0] == '0') || major > 0xFFFF || minor > 0xFFFF) {
        return false;
    }
    // The major revision goes in the upper 16 bits and the minor in the lower: 2.7 becomes
    // 0x00020046.
    revision = static_cast<UINT32>(major << 16 | minor);
    return true;
}

// Replaces the list and does not add to it, so the default tables are gone once --tables is given.
// Order and duplicates are kept as written. Empty text and "none" both succeed with an empty list.
bool parse_tables(const std::string& text, std::vector<EFI_GUID>& tables) {
    tables.clear();
    if (text.empty() || text == "none") {
        return true;
    }
    for (const std::string& name : split(text, ',')) {
        EFI_GUID guid;
        if (!guid_from_name(name, guid)) {
            return false;
        }
        tables.push_back(guid);
    }
    return true;
}

// Builds the replacement dynamic table in the order written. A tag without "=" gets the value 0,
// so NULL can stand alone. Empty text is refused, because its one empty item is no tag; a table
// with no entries but the terminator is written as NULL.
bool parse_dynamic(const std::string& text, std::vector<Elf64_Dyn>& entries) {
    entries.clear();
    bool has_null = false;
    for (const std::string& item : split(text, ',')) {
        size_t equals = item.find('=');
        std::string tag_text = item.substr(0, equals);
        std::string value_text = equals == std::string::npos ? "0" : item.substr(equals + 1);
        Elf64_Dyn entry;
        if (tag_text == "NULL") {
            entry.d_tag = DT_NULL;
        } else if (tag_text == "RELA") {
            entry.d_tag = DT_RELA;
        } else if (tag_text == "RELASZ") {
            entry.d_tag = DT_RELASZ;
        } else if (tag_text == "RELAENT") {
            entry.d_tag = DT_RELAENT;
        } else if (!parse_signed(tag_text, entry.d_tag)) {
            return false;
        }
        if (!parse_unsigned(value_text, entry.d_val)) {
            return false;
        }
        // Tests the parsed tag and not its spelling, so a numeric 0 also counts as the terminator.
        // A DT_NULL in the middle of the list counts too, and then none is added at the end.
        has_null = has_null || entry.d_tag == DT_NULL;
        entries.push_back(entry);
    }
    if (!has_null) {
        entries.push_back({DT_NULL, 0});
    }
    return true;
}

// Needs exactly three parts. A failure can leave the record partly filled, so the caller must drop
// it.
bool parse_relocation(const std::string& text, RelocationRecord& record) {
    std::vector<std::string> parts = split(text, ',');
    return parts.size() == 3 && parse_unsigned(parts[0], record.offset) &&
           parse_unsigned(parts[1], record.info) && parse_signed(parts[2], record.addend);
}

// One command line option. `apply` stores the value in the scenario and returns false when the
// value is bad; for a flag it is called with an empty string. Line breaks in `help` are treated as
// spaces when the help is printed.
struct Option {
    const char* name;
    const char* value_name;  // nullptr for a flag
    const char* help;
    std::function<bool(Scenario&, const std::string&)> apply;
};

bool text_option(std::u16string& target, const std::string& value) {
    return utf8_to_utf16(value, target);
}

// The table is built on the first call and kept for the whole run, so pointers to its entries stay
// valid. Its order is the order of the help text.
const std::vector<Option>& options() {
    // An entry must return true on success. The flag entries get this from the assignment itself:
    // setting a member to true yields true, and setting one to false is negated.
    static const std::vector<Option> table = {
        {"base", "ADDR", "load address, 4 KiB-aligned, below 2^47 (default 0x40000000)",
         [](Scenario& s, const std::string& v) {
             return parse_unsigned(v, s.base);
         }},
        {"revision", "REV",
         "Hdr.Revision, written as the report writes it: 2.7 is 2.70 (EFI_2_70), 2.3.1 is\n"
         "2.31, 2.10 is 2.100, 1.1 is 1.10, 1.0.2 or 1.02 is 1.02; so 2.70 would be 2.700.\n"
         "A number without a dot is the 32-bit value itself (0x0002001F). Default 2.7",
         [](Scenario& s, const std::string& v) { return parse_revision(v, s.revision); }},
        {"vendor", "TEXT", "FirmwareVendor (default fake-firmware)",
         [](Scenario& s, const std::string& v) { return text_option(s.vendor, v); }},
        {"firmware-revision", "N", "FirmwareRevision (default 0x00010000)",
         [](Scenario& s, const std::string& v) { return parse_u32(v, s.firmware_revision); }},
        {"tables", "LIST",
         "configuration table GUIDs in order, comma-separated: dtb, acpi20, acpi10, smbios,\n"
         "smbios3 or a GUID (aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee); none for no entry\n"
         "(default acpi20,smbios)",
         [](Scenario& s, const std::string& v) { return parse_tables(v, s.tables); }},
        {"load-options", "TEXT", "load options: TEXT in UCS-2 with its NUL (default none)",
         [](Scenario& s, const std::string& v) {
             std::u16string text;
             if (!utf8_to_utf16(v, text)) {
                 return false;
             }
             // Clearing first lets the last of --load-options and --load-options-hex win. The text
             // is stored low byte first with a two-byte NUL: "ab" becomes 61 00 62 00 00 00, six
             // bytes.
             s.load_options.clear();
             for (char16_t c : text) {
                 s.load_options.push_back(static_cast<UINT8>(c));
                 s.load_options.push_back(static_cast<UINT8>(c >> 8));
             }
             s.load_options.push_back(0);
             s.load_options.push_back(0);
             return true;
         }},
        {"load-options-hex", "HEX", "load options: these raw bytes (\"\" for none at all)",
         [](Scenario& s, const std::string& v) { return parse_hex_bytes(v, s.load_options); }},
        {"load-options-size", "N",
         "LoadOptionsSize, when it should differ from the number of bytes given",
         [](Scenario& s, const std::string& v) {
             // The flag tells an explicit size of 0 from no size given, which the number alone
             // could not.
             s.load_options_size_set = true;
             return parse_u32(v, s.load_options_size);
         }},
        {"load-options-null", nullptr, "LoadOptions is NULL (LoadOptionsSize as set)",
         [](Scenario& s, const std::string&) { return s.load_options_null = true; }},
        {"no-file-path", nullptr, "the loaded image's FilePath is NULL",
         [](Scenario& s, const std::string&) { return !(s.file_path_present = false); }},
        {"file-path-text", "TEXT",
         "what ConvertDevicePathToText returns for FilePath (default \\EFI\\fwreport.efi)",
         [](Scenario& s, const std::string& v) { return text_option(s.file_path_text, v); }},
        {"file-path-text-null", nullptr, "ConvertDevicePathToText returns NULL for FilePath",
         [](Scenario& s, const std::string&) { return s.file_path_text_null = true; }},
        {"no-device-handle", nullptr, "the loaded image's DeviceHandle is NULL",
         [](Scenario& s, const std::string&) { return !(s.device_handle_present = false); }},
        {"device-path-text", "TEXT",
         "what ConvertDevicePathToText returns for the boot device's path\n"
         "(default PciRoot(0x0)/Pci(0x2,0x0))",
         [](Scenario& s, const std::string& v) { return text_option(s.device_path_text, v); }},
        {"device-path-text-null", nullptr,
         "ConvertDevicePathToText returns NULL for the boot device's path",
         [](Scenario& s, const std::string&) { return s.device_path_text_null = true; }},
        {"open-loaded-image-status", "STATUS", "what OpenProtocol of the loaded image returns",
         [](Scenario& s, const std::string& v) {
             return parse_status(v, s.open_loaded_image_status);
         }},
        {"locate-status", "STATUS",
         "what LocateProtocol of the device-path-to-text protocol returns",
         [](Scenario& s, const std::string& v) { return parse_status(v, s.locate_status); }},
        {"open-device-path-status", "STATUS",
         "what OpenProtocol of the device handle's device path returns",
         [](Scenario& s, const std::string& v) {
             return parse_status(v, s.open_device_path_status);
         }},
        {"free-pool-status", "LIST",
         "what FreePool returns, one status per call in order, comma-separated;\n"
         "EFI_SUCCESS for the calls after them",
         [](Scenario& s, const std::string& v) {
             // A repeated option replaces the earlier list and does not extend it.
             s.free_pool_statuses.clear();
             for (const std::string& item : split(v, ',')) {
                 EFI_STATUS status;
                 if (!parse_status(item, status)) {
                     return false;
                 }
                 s.free_pool_statuses.push_back(status);
             }
             return true;
         }},
        {"exit-returns", nullptr,
         "Exit returns to the image (with EFI_INVALID_PARAMETER) instead of ending the run",
         [](Scenario& s, const std::string&) { return s.exit_returns = true; }},
        {"dynamic", "LIST",
         "replace the image's dynamic table from its first entry with these entries,\n"
         "comma-separated TAG=VALUE (TAG: NULL, RELA, RELASZ, RELAENT or a number);\n"
         "a DT_NULL is added at the end when the list has none",
         [](Scenario& s, const std::string& v) {
             s.dynamic_set = true;
             return parse_dynamic(v, s.dynamic);
         }},
        {"dynamic-rva", "RVA",
         "where the dynamic table is (default: the .dynamic section of the --elf file)",
         [](Scenario& s, const std::string& v) {
             // Recorded apart from the value because 0 is also the member's default.
             s.dynamic_rva_set = true;
             return parse_unsigned(v, s.dynamic_rva);
         }},
        {"elf", "FILE",
         "the ELF file the image was made from (default: IMAGE with .efi replaced by .elf)",
         [](Scenario& s, const std::string& v) {
             s.elf_path = v;
             return true;
         }},
        {"rela-rva", "RVA",
         "where the relocation records go: zero bytes of .text or .data",
         [](Scenario& s, const std::string& v) {
             s.relocation_rva_set = true;
             return parse_unsigned(v, s.relocation_rva);
         }},
        {"rela", "OFFSET,INFO,ADDEND",
         "add one Elf64_Rela record (ADDEND may be negative); repeatable",
         [](Scenario& s, const std::string& v) {
             // Parsed into a local so that a bad record never enters the list. Records accumulate
             // in command line order.
             RelocationRecord record;
             if (!parse_relocation(v, record)) {
                 return false;
             }
             s.relocations.push_back(record);
             return true;
         }},
        {"rela-stride", "N",
         "bytes from one record to the next (default 24); the bytes between are 0xEE",
         [](Scenario& s, const std::string& v) {
             // 24 is the size of an Elf64_Rela, so a smaller stride would make consecutive records
             // overlap.
             return parse_unsigned(v, s.relocation_stride) && s.relocation_stride >= 24 &&
                    s.relocation_stride <= 4096;
         }},
        {"watch", "RVA", "record the 64-bit word at RVA after the run; repeatable",
         [](Scenario& s, const std::string& v) {
             uint64_t rva;
             if (!parse_unsigned(v, rva)) {
                 return false;
             }
             s.watches.push_back(rva);
             return true;
         }},
        {"record", "FILE",
         "write the record of events as JSON lines to FILE (through FILE.PID.tmp, renamed\n"
         "into place when the run ends); not through tools/fake-firmware, whose sandbox\n"
         "has no writable path: use --record-fd there",
         [](Scenario& s, const std::string& v) {
             s.record_path = v;
             return true;
         }},
        {"record-fd", "N",
         "write the record to the open descriptor N (3 or more; a regular file or a\n"
         "pipe), e.g. --record-fd 3 3>run.jsonl",
         [](Scenario& s, const std::string& v) {
             UINT32 fd;
             // Descriptors 0 to 2 are the standard streams, which carry the console text and
             // messages. Reading the number as unsigned also keeps out -1, which means no
             // descriptor in the scenario.
             if (!parse_u32(v, fd) || fd < 3 || fd > 65535) {
                 return false;
             }
             s.record_fd = static_cast<int>(fd);
             return true;
         }},
        {"timeout", "SECONDS", "give up on an image that has not ended after this (default 10)",
         [](Scenario& s, const std::string& v) {
             UINT32 seconds;
             if (!parse_u32(v, seconds) || seconds == 0 || seconds > 3600) {
                 return false;
             }
             s.timeout_seconds = seconds;
             return true;
         }},
        {"quiet", nullptr, "no summary line on stderr after the run",
         [](Scenario& s, const std::string&) { return s.quiet = true; }},
    };
    return table;
}

}  // namespace

// Expects a freshly constructed scenario, since it relies on members such as image_path being
// empty until an argument sets them. On `help` or `error` the scenario may be partly filled and is
// not fit for a run.
ParseResult parse_scenario(int argc, char** argv, Scenario& scenario, std::string& error) {
    // Set before the arguments are read, so that --tables can replace it.
    scenario.tables = {uefi_values::acpi_20_table_guid, uefi_values::smbios_table_guid};
    // Held apart from image_path so that an image named on the command line wins wherever it
    // stands, without being reported as a second image. --default-image is handled outside the
    // options table and so does not appear in the help.
    std::string default_image;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            return ParseResult::help;
        }
        if (argument.compare(0, 2, "--") != 0 || argument == "--") {
            // "--" lets the image name start with dashes. It covers just the next argument;
            // options after that are read as usual.
            if (argument == "--" && i + 1 < argc) {
                argument = argv[++i];
            }
            if (!scenario.image_path.empty()) {
                error = "more than one image given: " + scenario.image_path + " and " + argument;
                return ParseResult::error;
            }
            scenario.image_path = argument;
            continue;
        }
        // The first "=" separates name and value, so the value may contain more:
        // --dynamic=RELA=0x10 gives the value RELA=0x10.
        size_t equals = argument.find('=');
        std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos
                                                                            : equals - 2);
        if (name == "default-image") {
            if (equals == std::string::npos && i + 1 >= argc) {
                error = "--default-image needs a value";
                return ParseResult::error;
            }
            default_image = equals == std::string::npos ? argv[++i] : argument.substr(equals + 1);
            continue;
        }
        const Option* option = nullptr;
        for (const Option& candidate : options()) {
            if (name == candidate.name) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            error = "unknown option --" + name + " (see --help)";
            return ParseResult::error;
        }
        std::string value;
        if (option->value_name != nullptr) {
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
            } else if (i + 1 < argc) {
                // The next argument is taken as it is, even when it starts with dashes, so
                // --vendor --quiet sets the vendor to "--quiet".
                value = argv[++i];
            } else {
                error = "--" + name + " needs a value (" + option->value_name + ")";
                return ParseResult::error;
            }
        } else if (equals != std::string::npos) {
            error = "--" + name + " takes no value";
            return ParseResult::error;
        }
        if (!option->apply(scenario, value)) {
            error = "bad value for --" + name + ": '" + value + "' (expected " +
                    (option->value_name ? option->value_name : "nothing") + ")";
            return ParseResult::error;
        }
    }
    if (scenario.image_path.empty()) {
        scenario.image_path = default_image;
    }
    if (scenario.image_path.empty()) {
        error = "no image given (see --help)";
        return ParseResult::error;
    }
    // The multiple of 0x1000 is one 4 KiB page: 0x40000800 leaves 0x800 and is refused.
    if (scenario.base == 0 || scenario.base % 0x1000 != 0) {
        error = "the load address must be a nonzero multiple of 0x1000";
        return ParseResult::error;
    }
    // A smaller size is allowed, but a larger one would promise the image bytes that are not
    // there. With the six bytes of "ab", sizes 0 to 6 pass. With a NULL pointer there are no bytes
    // to compare with, so any size is accepted.
    if (scenario.load_options_size_set && !scenario.load_options_null &&
        scenario.load_options_size > scenario.load_options.size()) {
        error = "--load-options-size is larger than the load options given";
        return ParseResult::error;
    }
    if (!scenario.record_path.empty() && scenario.record_fd >= 0) {
        error = "give --record or --record-fd, not both";
        return ParseResult::error;
    }
    // Records without a place would otherwise go to the default RVA of 0. A place without records
    // is accepted.
    if (!scenario.relocations.empty() && !scenario.relocation_rva_set) {
        error = "--rela needs --rela-rva, the place of the records";
        return ParseResult::error;
    }
    // Done last, when image_path is final, so a default image gets its ELF file too:
    // build/fwreport.efi leads to build/fwreport.elf. An image without the suffix, or named just
    // ".efi", leaves elf_path empty.
    if (scenario.elf_path.empty()) {
        const std::string suffix = ".efi";
        const std::string& image = scenario.image_path;
        if (image.size() > suffix.size() &&
            image.compare(image.size() - suffix.size(), suffix.size(), suffix) == 0) {
            scenario.elf_path = image.substr(0, image.size() - suffix.size()) + ".elf";
        }
    }
    return ParseResult::run;
}

// Prints the introduction, the options wrapped into two columns, and the closing notes. The long
// texts are themselves printf formats, so a literal percent sign added to them must be doubled.
void print_help() {
    std::printf(
        "usage: fake-firmware [options] IMAGE\n"
        "\n"
        "Loads the AArch64 EFI application IMAGE at a chosen address and runs it on a\n"
        "scriptable fake UEFI firmware: its own system table, boot services, console,\n"
        "loaded image and device-path-to-text protocols. The console text goes to stdout\n"
        "(UCS-2 as UTF-8, every CR LF kept); rule violations and a summary go to stderr;\n"
        "--record FILE writes every event as a JSON line. Boot services the image has no\n"
        "business calling stop the run with a message naming the service.\n"
        "tools/fake-firmware runs it under qemu-aarch64; there IMAGE defaults to\n"
        "build/fwreport.efi.\n"
        "\n"
        "The image is not contained by this firmware: its code runs as part of this\n"
        "program, as the user who started it, so an image that makes a system call of its\n"
        "own (svc #0) can do whatever that user can: create files, open connections.\n"
        "tools/fake-firmware therefore runs it in a bubblewrap sandbox (bwrap), with no\n"
        "network, every path read-only and no capabilities. Run this program directly only\n"
        "on images you trust.\n"
        "\n"
        "Options (--name VALUE or --name=VALUE):\n");
    constexpr size_t indent = 28, width = 79;
    for (const Option& option : options()) {
        std::string left = std::string("--") + option.name;
        if (option.value_name != nullptr) {
            left += std::string(" ") + option.value_name;
        }
        std::string line = "  " + left;
        // At least two spaces must separate the columns. "  --base ADDR" is 13 characters and gets
        // 15 spaces; a left side longer than 26 characters stands on a line of its own and the
        // help starts on the next.
        line += line.size() + 2 > indent ? "\n" + std::string(indent, ' ') : std::string(indent - line.size(), ' ');
        size_t column = indent;
        std::string word;
        // The added space ends the last word, which the loop writes out only on reaching a
        // separator.
        std::string help = std::string(option.help) + " ";
        for (char c : help) {
            if (c != ' ' && c != '\n') {
                word += c;
                continue;
            }
            if (word.empty()) {
                continue;
            }
            // The first word of a line is exempt, so a word too long for the column is printed
            // over the width and does not leave an empty line before it.
            if (column > indent && column + 1 + word.size() > width) {
                line += "\n" + std::string(indent, ' ');
                column = indent;
            }
            if (column > indent) {
                line += ' ';
                ++column;
            }
            line += word;
            column += word.size();
            word.clear();
        }
        std::printf("%s\n", line.c_str());
    }
    // --help is handled before the table lookup and has no entry, so its line is written here. Two
    // spaces and a field of 26 put its text at the same column 28.
    std::printf(
        "  %-26s%s\n", "--help", "show this text"
    );
    // The exit codes in this text are written by hand and must be kept in step with the exit_*
    // constants in scenario.h.
    std::printf(
        "\n"
        "STATUS is a number (0x8000000000000003) or a name: EFI_SUCCESS, EFI_LOAD_ERROR,\n"
        "EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES,\n"
        "EFI_WARN_UNKNOWN_GLYPH, EFI_WARN_DELETE_FAILURE, EFI_WARN_WRITE_FAILURE,\n"
        "EFI_WARN_BUFFER_TOO_SMALL, ... Numbers are decimal or 0x hexadecimal; '_' may\n"
        "separate digits. Load options, the vendor, the converted path texts, the\n"
        "configuration table and every other table the firmware hands over end at a page\n"
        "boundary followed by an inaccessible page, so a read past their end faults;\n"
        "handles and device paths point into inaccessible memory, as the image must never\n"
        "look into them.\n"
        "\n"
        "IMAGE and --elf FILE must be regular files, of at most 64 MiB; anything else (a\n"
        "directory, a pipe, a device, a socket, a larger file) is refused with one line\n"
        "before it is read, and so is a --record FILE that is there and not a regular file.\n"
        "\n"
        "Exit codes: 0 the image ended (through Exit or by returning) and kept every rule\n"
        "checked; 1 bad command line, a file refused or unreadable, an image this firmware\n"
        "does not load, or the firmware itself out of memory; 2 the image broke a rule;\n"
        "3 it called a service it must not use; 4 it faulted; 5 it did not end in time.\n");
}
