// SPDX-License-Identifier: MIT
#include "firmware.h"

#include <unistd.h>

#include <array>
#include <csetjmp>
#include <cstring>
#include <utility>
#include <vector>

#include "../uefi/device_path_to_text.h"
#include "../uefi/loaded_image.h"
#include "guarded_memory.h"
#include "names.h"
#include "record.h"
#include "uefi_values.h"

namespace {

// Acts as the UEFI firmware for one image and records how the image uses it. build_firmware puts
// tables and protocols into the global g, with a trap in each function slot and then real services
// over a few of them. run_image calls the entry point; the services answer from the scenario, emit
// events and report calls that differ from the expected use. check_after_run then judges what can
// only be known at the end. The three have to run in this order, because the later ones read what
// the earlier ones left in g.
constexpr UINT64 system_table_signature = 0x5453595320494249;  // "IBI SYST"
constexpr UINT64 boot_services_signature = 0x56524553544f4f42;  // "BOOTSERV"
using uefi_values::efi_invalid_parameter;
using uefi_values::efi_not_found;
using uefi_values::efi_success;
using uefi_values::efi_unsupported;

// A UEFI warning is nonzero but lacks the error bit, so it counts as no error here. The services
// that hand out an interface depend on that difference.
bool is_error(EFI_STATUS status) {
    return (status & uefi_values::error_bit) != 0;
}

// A text that ConvertDevicePathToText handed out.
struct PathText {
    // Kept after the text is freed, so that free_pool can recognize a second free of the same
    // address.
    CHAR16* buffer;
    // In bytes and with the NUL: a text of 4 units has size 10. retire_guarded needs exactly this
    // size to find the buffer's end.
    size_t size;
    const char* path;  // "file" or "device"
    // Goes up with each FreePool of this buffer, even when the scenario makes that call fail.
    // check_after_run looks for 0, free_pool for more than 1.
    unsigned frees;
};

struct Firmware {
    // Not owned: the services read statuses and texts through it during the run, so the scenario
    // must outlive run_image.
    const Scenario* scenario;
    EFI_SYSTEM_TABLE* system_table;
    EFI_BOOT_SERVICES* boot_services;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out;
    EFI_LOADED_IMAGE_PROTOCOL* loaded_image;
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* device_path_to_text;
    EFI_HANDLE image_handle;
    // NULL when the scenario has no device handle, so a comparison with it needs a null test
    // first. The same holds for file_path.
    EFI_HANDLE device_handle;
    EFI_DEVICE_PATH_PROTOCOL* file_path;
    EFI_DEVICE_PATH_PROTOCOL* device_path;
    std::vector<PathText> texts;
    // The index of the next FreePool call into the scenario's list of statuses.
    size_t free_pool_calls;
    RunOutcome outcome;
    // Filled by setjmp in run_image and usable only while that call is still active.
    jmp_buf exit_jump;
};

// The image calls the services through fixed UEFI signatures that carry no context argument of
// ours, so they find their state in this one object.
Firmware g;

// NULL is tested first; otherwise it would be called "device" whenever the scenario has no device
// handle.
std::string handle_name(EFI_HANDLE handle) {
    if (handle == nullptr) {
        return "NULL";
    }
    if (handle == g.image_handle) {
        return "image";
    }
    if (handle == g.device_handle) {
        return "device";
    }
    return hex(reinterpret_cast<uintptr_t>(handle));
}

// Every service the image may call starts here: nothing may be called once it has
// called Exit.
void note_call(const char* service) {
    // This can be true only when the scenario lets Exit return, since otherwise the jump has
    // already left the image.
    if (g.outcome.exit_called) {
        report_violation(std::string("the image called ") + service + " after Exit");
    }
}

std::string to_utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The bounds test above keeps a high surrogate at the very end of the text from
            // reading past it.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Skips the low half, which would otherwise be written a second time as a lone
            // surrogate.
            ++i;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            // The shift binds tighter than the OR. U+00E9 gives 0xC0 | 0x03 = C3, then 0x80 | 0x29
            // = A9.
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // A lone surrogate is written in the same three-byte form, so no code unit is lost.
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            // The 21 bits are split 3, 6, 6 and 6: 0x1F600 becomes F0 9F 98 80.
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// A guarded copy of `text` with its NUL.
CHAR16* guarded_text(const std::u16string& text, const std::string& name) {
    size_t size = (text.size() + 1) * sizeof(CHAR16);
    CHAR16* copy = static_cast<CHAR16*>(guarded_alloc(size, name));
    // The NUL is not copied, because guarded_alloc returns zeroed memory. It is the last unit
    // before the inaccessible page, so an image that reads on past it faults at once.
    std::memcpy(copy, text.data(), text.size() * sizeof(CHAR16));
    return copy;
}

// ---- services the image may call ----

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
    note_call("OutputString");
    if (This != g.con_out) {
        report_violation("OutputString called on " + hex(reinterpret_cast<uintptr_t>(This)) +
                         ", not on the ConOut the firmware handed over (" +
                         hex(reinterpret_cast<uintptr_t>(g.con_out)) + ")");
    }
    if (String == nullptr) {
        report_violation("OutputString called with a NULL string");
        return efi_invalid_parameter;
    }
    // Byte by byte: the image may hand over text at an odd address (its load options).
    std::u16string text;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(String);
    for (;; bytes += 2) {
        // Low byte first, so 41 00 gives 0x0041. Only a zero unit ends the loop; there is no limit
        // on the length.
        char16_t c = static_cast<char16_t>(bytes[0] | bytes[1] << 8);
        if (c == 0) {
            break;
        }
        text += c;
    }
    // Standard output gets the text as UTF-8, while the event keeps the UTF-16 units just as they
    // were read.
    std::string utf8 = to_utf8(text);
    write_all(STDOUT_FILENO, utf8.data(), utf8.size());
    Event("OutputString").ucs2("text", text.data(), text.size()).emit();
    return efi_success;
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface,
                                EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                UINT32 Attributes) {
    note_call("OpenProtocol");
    // Protocol may be NULL, so it is tested here and again before each GUID comparison below.
    std::string protocol = Protocol ? guid_name(*Protocol) : "NULL";
    if (AgentHandle != nullptr || ControllerHandle != nullptr) {
        report_violation("OpenProtocol of " + protocol + " with AgentHandle " +
                         handle_name(AgentHandle) + " and ControllerHandle " +
                         handle_name(ControllerHandle) + ", not NULL and NULL");
    }
    if (Attributes != uefi_values::open_protocol_get_protocol) {
        report_violation("OpenProtocol of " + protocol + " with Attributes " + hex(Attributes) +
                         ", not EFI_OPEN_PROTOCOL_GET_PROTOCOL");
    }
    if (Interface == nullptr) {
        report_violation("OpenProtocol of " + protocol + " with a NULL Interface");
    }

    EFI_STATUS status;
    // Set for a known pair of handle and protocol even if the scenario's status is an error. The
    // test further down then leaves *Interface untouched, so an image that ignores the status goes
    // on with whatever its variable held before.
    VOID* found = nullptr;
    if (Handle == g.image_handle && Protocol && same_guid(*Protocol, uefi_values::loaded_image_protocol_guid)) {
        status = g.scenario->open_loaded_image_status;
        found = g.loaded_image;
    } else if (Handle != nullptr && Handle == g.device_handle && Protocol &&
               same_guid(*Protocol, uefi_values::device_path_protocol_guid)) {
        status = g.scenario->open_device_path_status;
        found = g.device_path;
    } else {
        report_violation("OpenProtocol of " + protocol + " on handle " + handle_name(Handle) +
                         ": the image has no reason to open that");
        // found is still NULL here, so nothing is delivered, but the event is emitted all the
        // same.
        status = efi_unsupported;
    }
    // A warning still delivers the interface; the image must treat it as failure anyway.
    if (!is_error(status) && found != nullptr && Interface != nullptr) {
        *Interface = found;
    }
    Event("OpenProtocol")
        .field("handle", handle_name(Handle))
        .field("protocol", protocol)
        .field("status", status)
        .emit();
    return status;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
    note_call("LocateProtocol");
    std::string protocol = Protocol ? guid_name(*Protocol) : "NULL";
    if (Registration != nullptr) {
        report_violation("LocateProtocol of " + protocol + " with a Registration other than NULL");
    }
    if (Interface == nullptr) {
        report_violation("LocateProtocol of " + protocol + " with a NULL Interface");
    }
    EFI_STATUS status;
    if (Protocol && same_guid(*Protocol, uefi_values::device_path_to_text_protocol_guid)) {
        status = g.scenario->locate_status;
    } else {
        report_violation("LocateProtocol of " + protocol + ": the image has no reason to look for that");
        // An error status, so the test below leaves *Interface as it was.
        status = efi_not_found;
    }
    // As in open_protocol, a scenario status that is only a warning still delivers the interface.
    if (!is_error(status) && Interface != nullptr) {
        *Interface = g.device_path_to_text;
    }
    Event("LocateProtocol").field("protocol", protocol).field("status", status).emit();
    return status;
}

CHAR16* EFIAPI convert_device_path_to_text(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                           BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
    note_call("ConvertDevicePathToText");
    if (DisplayOnly != TRUE || AllowShortcuts != FALSE) {
        report_violation("ConvertDevicePathToText with DisplayOnly " + std::to_string(DisplayOnly) +
                         " and AllowShortcuts " + std::to_string(AllowShortcuts) +
                         ", not TRUE and FALSE");
    }
    const char* path;
    bool give_null;
    const std::u16string* text;
    // Paths are told apart by address alone, since both point into inaccessible memory and reading
    // them would fault. The null test keeps a NULL argument from matching file_path when the
    // scenario has none.
    if (DevicePath != nullptr && DevicePath == g.file_path) {
        path = "file";
        give_null = g.scenario->file_path_text_null;
        text = &g.scenario->file_path_text;
    } else if (DevicePath != nullptr && DevicePath == g.device_path) {
        path = "device";
        give_null = g.scenario->device_path_text_null;
        text = &g.scenario->device_path_text;
    } else {
        report_violation("ConvertDevicePathToText of " +
                         hex(reinterpret_cast<uintptr_t>(DevicePath)) +
                         ", which is neither the file path nor the boot device's path");
        Event("ConvertDevicePathToText").field("path", hex(reinterpret_cast<uintptr_t>(DevicePath))).null("text").emit();
        return nullptr;
    }
    Event event("ConvertDevicePathToText");
    event.field("path", path);
    // A NULL result is not entered in g.texts, so check_after_run does not expect a free for it.
    if (give_null) {
        event.null("text").emit();
        return nullptr;
    }
    // path is "file" or "device" here, so its first letter is enough to choose the name a fault
    // report will show.
    std::string name = std::string("the text of the ") + (path[0] == 'f' ? "file path" : "boot device's path");
    CHAR16* buffer = guarded_text(*text, name);
    // Each conversion gets a buffer and an entry of its own, even for the same path, so converting
    // one path twice calls for two frees.
    g.texts.push_back({buffer, (text->size() + 1) * sizeof(CHAR16), path, 0});
    event.ucs2("text", text->data(), text->size()).emit();
    return buffer;
}

EFI_STATUS EFIAPI free_pool(VOID* Buffer) {
    note_call("FreePool");
    // Counts calls with an unknown buffer too, so such a call also uses up a status. With two
    // statuses in the scenario, the third call falls back to efi_success.
    size_t call = g.free_pool_calls++;
    EFI_STATUS status = call < g.scenario->free_pool_statuses.size()
                            ? g.scenario->free_pool_statuses[call]
                            : efi_success;
    PathText* text = nullptr;
    // At most one entry can match: freed buffers are made inaccessible but stay mapped, so no
    // later text gets the same address.
    for (PathText& candidate : g.texts) {
        if (candidate.buffer == Buffer) {
            text = &candidate;
        }
    }
    if (text == nullptr) {
        report_violation("FreePool of " + hex(reinterpret_cast<uintptr_t>(Buffer)) +
                         ", which is no text that ConvertDevicePathToText handed out");
        Event("FreePool").field("buffer", hex(reinterpret_cast<uintptr_t>(Buffer))).field("status", status).emit();
        return efi_invalid_parameter;
    }
    if (++text->frees > 1) {
        report_violation(std::string("FreePool of the ") + text->path + " path's text a second time");
    }
    Event("FreePool").field("buffer", text->path).field("status", status).emit();
    // Only a successful first free closes the pages, and any later read of the text then faults
    // under the new name. After a failing free the text stays readable, as the image still holds
    // it.
    if (status == efi_success && text->frees == 1) {
        retire_guarded(text->buffer, text->size,
                       std::string("the freed text of the ") + text->path + " path");
    }
    return status;
}

EFI_STATUS EFIAPI exit_service(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                               CHAR16* ExitData) {
    note_call("Exit");
    if (ImageHandle != g.image_handle) {
        report_violation("Exit with handle " + handle_name(ImageHandle) + ", not the image handle");
    }
    if (ExitDataSize != 0 || ExitData != nullptr) {
        report_violation("Exit with ExitDataSize " + std::to_string(ExitDataSize) +
                         " and ExitData " + hex(reinterpret_cast<uintptr_t>(ExitData)) +
                         ", not 0 and NULL");
    }
    Event("Exit").field("status", ExitStatus).emit();
    // The outcome has to be stored before the jump, because run_image returns g.outcome right
    // after it. If Exit returns instead, note_call uses the flag to report further calls.
    g.outcome.exit_called = true;
    g.outcome.exit_status = ExitStatus;
    if (!g.scenario->exit_returns) {
        // Continues in run_image as if setjmp had returned 1. longjmp is not bound to run
        // destructors, so no local object that needs one may be alive in this function at this
        // point.
        longjmp(g.exit_jump, 1);
    }
    // Exit only returns when it fails; the image must not pass this status on.
    return efi_invalid_parameter;
}

// ---- services the image must not call ----

[[noreturn]] void forbidden_call(const char* kind, const char* name) {
    // The message and the event must both go out before end_run, which does not come back.
    say(std::string("image called ") + kind + " " + name + ", which it must not use");
    Event("forbidden").field("kind", kind).field("service", name).emit();
    end_run(exit_forbidden);
}

// offset counts bytes from the start of the table, which lets one fill_traps serve tables of
// different types.
struct Slot {
    const char* name;
    size_t offset;
};

// Makes the text and the offset from one word, so the two cannot drift apart: Stall gives "Stall"
// and the offset of Stall.
#define BOOT_SERVICE(name) Slot{#name, offsetof(EFI_BOOT_SERVICES, name)}
// Also lists the services that are on offer, such as FreePool and Exit. build_firmware replaces
// their traps afterwards, and the size check below can then cover the whole table.
constexpr Slot boot_service_slots[] = {
    BOOT_SERVICE(RaiseTPL), BOOT_SERVICE(RestoreTPL), BOOT_SERVICE(AllocatePages),
    BOOT_SERVICE(FreePages), BOOT_SERVICE(GetMemoryMap), BOOT_SERVICE(AllocatePool),
    BOOT_SERVICE(FreePool), BOOT_SERVICE(CreateEvent), BOOT_SERVICE(SetTimer),
    BOOT_SERVICE(WaitForEvent), BOOT_SERVICE(SignalEvent), BOOT_SERVICE(CloseEvent),
    BOOT_SERVICE(CheckEvent), BOOT_SERVICE(InstallProtocolInterface),
    BOOT_SERVICE(ReinstallProtocolInterface), BOOT_SERVICE(UninstallProtocolInterface),
    BOOT_SERVICE(HandleProtocol), BOOT_SERVICE(Reserved), BOOT_SERVICE(RegisterProtocolNotify),
    BOOT_SERVICE(LocateHandle), BOOT_SERVICE(LocateDevicePath),
    BOOT_SERVICE(InstallConfigurationTable), BOOT_SERVICE(LoadImage), BOOT_SERVICE(StartImage),
    BOOT_SERVICE(Exit), BOOT_SERVICE(UnloadImage), BOOT_SERVICE(ExitBootServices),
    BOOT_SERVICE(GetNextMonotonicCount), BOOT_SERVICE(Stall), BOOT_SERVICE(SetWatchdogTimer),
    BOOT_SERVICE(ConnectController), BOOT_SERVICE(DisconnectController),
    BOOT_SERVICE(OpenProtocol), BOOT_SERVICE(CloseProtocol),
    BOOT_SERVICE(OpenProtocolInformation), BOOT_SERVICE(ProtocolsPerHandle),
    BOOT_SERVICE(LocateHandleBuffer), BOOT_SERVICE(LocateProtocol),
    BOOT_SERVICE(InstallMultipleProtocolInterfaces),
    BOOT_SERVICE(UninstallMultipleProtocolInterfaces), BOOT_SERVICE(CalculateCrc32),
    BOOT_SERVICE(CopyMem), BOOT_SERVICE(SetMem), BOOT_SERVICE(CreateEventEx),
};
#undef BOOT_SERVICE
// Slots are pointer-sized, so with 8-byte pointers the 44 names must account for 44 * 8 = 352
// bytes after the header. A slot left out of the list stops the build.
static_assert(sizeof boot_service_slots / sizeof boot_service_slots[0] * sizeof(void*) ==
                  sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER),
              "every slot of EFI_BOOT_SERVICES has a name");

#define CON_OUT_SERVICE(name) Slot{#name, offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, name)}
// Mode is missing because it points to data, not to a function; build_firmware sets it separately.
constexpr Slot con_out_slots[] = {
    CON_OUT_SERVICE(Reset), CON_OUT_SERVICE(OutputString), CON_OUT_SERVICE(TestString),
    CON_OUT_SERVICE(QueryMode), CON_OUT_SERVICE(SetMode), CON_OUT_SERVICE(SetAttribute),
    CON_OUT_SERVICE(ClearScreen), CON_OUT_SERVICE(SetCursorPosition),
    CON_OUT_SERVICE(EnableCursor),
};
#undef CON_OUT_SERVICE

constexpr Slot device_path_to_text_slots[] = {
    {"ConvertDeviceNodeToText", offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDeviceNodeToText)},
    {"ConvertDevicePathToText", offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText)},
};

// Unload is the one function pointer in this protocol; its other fields are data.
constexpr Slot loaded_image_slots[] = {
    {"Unload", offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload)},
};

// A table's slots that the image must never call, with the kind of service they are.
struct ServiceTable {
    // Used in the message of forbidden_call, as in "image called boot service Stall, which it must
    // not use".
    const char* kind;
    const Slot* slots;
    size_t count;
};

// These tables are objects with static storage because trap takes its table by reference as a
// template argument. Each trap thus knows its table and slot without any stored state.
constexpr ServiceTable boot_service_table{"boot service", boot_service_slots,
                                          std::size(boot_service_slots)};
constexpr ServiceTable con_out_table{"ConOut service", con_out_slots, std::size(con_out_slots)};
constexpr ServiceTable device_path_to_text_table{"device-path-to-text service",
                                                 device_path_to_text_slots,
                                                 std::size(device_path_to_text_slots)};
constexpr ServiceTable loaded_image_table{"loaded image service", loaded_image_slots,
                                          std::size(loaded_image_slots)};

// One function for each slot, so that a trap knows which slot the image called.
template <const ServiceTable& table, size_t I>
EFI_STATUS EFIAPI trap() {
    // Needs no return value, since forbidden_call never returns. For the same reason the trap can
    // ignore the arguments of whatever service the image meant to call.
    forbidden_call(table.kind, table.slots[I].name);
}

template <const ServiceTable& table, size_t... I>
void fill_traps(void* object, std::index_sequence<I...>) {
    // The pack expands to one function per index: for a table of two slots, trap<table, 0> and
    // trap<table, 1>.
    EFI_STATUS(EFIAPI * traps[])() = {trap<table, I>...};
    for (size_t i = 0; i < table.count; ++i) {
        // Copied as bytes because the slots have different function types. The trap and the slot
        // share the index i, so the name a trap reports is that of the slot it sits in.
        std::memcpy(static_cast<char*>(object) + table.slots[i].offset, &traps[i], sizeof(void*));
    }
}

// Puts a trap in every named slot of `object`; the caller then sets the services it offers.
template <const ServiceTable& table>
void fill_traps(void* object) {
    fill_traps<table>(object, std::make_index_sequence<table.count>());
}

// No constructor runs, so T must be a plain struct for which zeroed memory is a valid start;
// fields that are not set read as 0 or NULL. A struct's size is a multiple of its alignment, so
// one that ends at a page boundary also starts aligned.
template <typename T>
T* guarded_object(const std::string& name) {
    return static_cast<T*>(guarded_alloc(sizeof(T), name));
}

}  // namespace

void build_firmware(const Scenario& scenario, const LoadedImage& image) {
    g.scenario = &scenario;
    g.image_handle = inaccessible_object("the image handle");
    g.device_handle = scenario.device_handle_present ? inaccessible_object("the device handle") : nullptr;
    g.file_path = scenario.file_path_present
                      ? static_cast<EFI_DEVICE_PATH_PROTOCOL*>(inaccessible_object("the image's file path"))
                      : nullptr;
    // Made even without a device handle. open_protocol then cannot hand it out, since it refuses a
    // NULL handle.
    g.device_path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(inaccessible_object("the boot device's path"));

    g.con_out = guarded_object<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>("ConOut");
    // The traps go in before the real services. The other way round, OutputString would be
    // overwritten with a trap as well; the same order matters for the tables below.
    fill_traps<con_out_table>(g.con_out);
    g.con_out->OutputString = output_string;
    g.con_out->Mode = static_cast<SIMPLE_TEXT_OUTPUT_MODE*>(inaccessible_object("ConOut->Mode"));

    g.boot_services = guarded_object<EFI_BOOT_SERVICES>("the boot services table");
    g.boot_services->Hdr.Signature = boot_services_signature;
    g.boot_services->Hdr.Revision = scenario.revision;
    g.boot_services->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
    fill_traps<boot_service_table>(g.boot_services);
    g.boot_services->OpenProtocol = open_protocol;
    g.boot_services->LocateProtocol = locate_protocol;
    g.boot_services->FreePool = free_pool;
    g.boot_services->Exit = exit_service;

    g.device_path_to_text = guarded_object<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>("the device-path-to-text protocol");
    fill_traps<device_path_to_text_table>(g.device_path_to_text);
    g.device_path_to_text->ConvertDevicePathToText = convert_device_path_to_text;

    EFI_SYSTEM_TABLE* table = guarded_object<EFI_SYSTEM_TABLE>("the system table");
    g.system_table = table;
    table->Hdr.Signature = system_table_signature;
    table->Hdr.Revision = scenario.revision;
    table->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    table->FirmwareVendor = guarded_text(scenario.vendor, "the firmware vendor text");
    table->FirmwareRevision = scenario.firmware_revision;
    // The image may keep or compare these pointers, but reading through one faults, and the name
    // given here says which object was touched.
    table->ConsoleInHandle = inaccessible_object("ConsoleInHandle");
    table->ConIn = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(inaccessible_object("ConIn"));
    table->ConsoleOutHandle = inaccessible_object("ConsoleOutHandle");
    table->ConOut = g.con_out;
    table->StandardErrorHandle = inaccessible_object("StandardErrorHandle");
    table->StdErr = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(inaccessible_object("StdErr"));
    table->RuntimeServices = static_cast<EFI_RUNTIME_SERVICES*>(inaccessible_object("RuntimeServices"));
    table->BootServices = g.boot_services;
    table->NumberOfTableEntries = scenario.tables.size();
    // With no entries the size is 0 and the pointer is the inaccessible page itself, so an image
    // that reads an entry without looking at NumberOfTableEntries faults.
    table->ConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE*>(
        guarded_alloc(scenario.tables.size() * sizeof(EFI_CONFIGURATION_TABLE), "the configuration table"));
    for (size_t i = 0; i < scenario.tables.size(); ++i) {
        table->ConfigurationTable[i].VendorGuid = scenario.tables[i];
        table->ConfigurationTable[i].VendorTable =
            inaccessible_object("the vendor table of configuration table entry " + std::to_string(i));
    }

    EFI_LOADED_IMAGE_PROTOCOL* loaded = guarded_object<EFI_LOADED_IMAGE_PROTOCOL>("the loaded image protocol");
    g.loaded_image = loaded;
    loaded->Revision = 0x1000;
    loaded->ParentHandle = inaccessible_object("ParentHandle");
    loaded->SystemTable = table;
    loaded->DeviceHandle = g.device_handle;
    loaded->FilePath = g.file_path;
    // The scenario may claim a size other than the real one. If it claims 12 for 10 bytes of
    // options, reading the last two runs into the inaccessible page.
    loaded->LoadOptionsSize = scenario.load_options_size_set
                                  ? scenario.load_options_size
                                  : static_cast<UINT32>(scenario.load_options.size());
    // Otherwise LoadOptions stays NULL from the zeroed memory, even if LoadOptionsSize is not 0.
    if (!scenario.load_options_null) {
        // The end is aligned, not the start, so options of odd length begin at an odd address: 5
        // bytes start 5 below the page boundary.
        void* options = guarded_alloc(scenario.load_options.size(), "the load options");
        if (!scenario.load_options.empty()) {
            std::memcpy(options, scenario.load_options.data(), scenario.load_options.size());
        }
        loaded->LoadOptions = options;
    }
    loaded->ImageBase = image.base;
    loaded->ImageSize = image.image_size;
    loaded->ImageCodeType = 1;  // EfiLoaderCode
    loaded->ImageDataType = 2;  // EfiLoaderData
    // Writes only the Unload slot, so the fields set above stay as they are.
    fill_traps<loaded_image_table>(loaded);
}

RunOutcome run_image(const LoadedImage& image) {
    using Entry = EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
    // Neither g.outcome nor g.texts is cleared before the call, so a second run in the same
    // process would start with the results of the first.
    Entry entry = reinterpret_cast<Entry>(image.base + image.entry_rva);
    // Exit jumps back here, leaving the image's frames behind as a firmware does.
    if (setjmp(g.exit_jump) == 0) {
        EFI_STATUS status = entry(g.image_handle, g.system_table);
        // Both this and exit_called can be true: that is the case where Exit returned and the
        // image then returned from its entry point.
        g.outcome.returned = true;
        g.outcome.returned_status = status;
        Event("return").field("status", status).emit();
    }
    // Reached by a normal return and by the jump from exit_service. The result lives in g and not
    // in a local variable, so the jump cannot leave it indeterminate.
    return g.outcome;
}

void check_after_run(const RunOutcome& outcome) {
    for (const PathText& text : g.texts) {
        if (text.frees == 0) {
            report_violation(std::string("the text of the ") + text.path +
                             " path that ConvertDevicePathToText returned was never freed");
        }
    }
    // There is something to compare only when Exit failed and the image then returned. It must
    // return the status it gave to Exit, not the efi_invalid_parameter it got back from it.
    if (outcome.exit_called && outcome.returned && outcome.returned_status != outcome.exit_status) {
        report_violation("after Exit returned, the entry point returned " +
                         status_name(outcome.returned_status) + ", not the status " +
                         status_name(outcome.exit_status) + " it passed to Exit");
    }
}
