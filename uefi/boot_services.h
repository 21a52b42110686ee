// SPDX-License-Identifier: MIT
// EFI_BOOT_SERVICES (UEFI specification, section 4.4): every slot in the order the
// specification gives, so that the services the program calls sit at their true offsets.
// Enumerated parameter types are passed as 32-bit values, as the AArch64 binding does.
#pragma once

#include "device_path.h"
#include "status.h"
#include "table_header.h"

// These two types stay incomplete, which is enough because the signatures below use them only
// through pointers. Code that reads their fields needs full definitions.
struct EFI_MEMORY_DESCRIPTOR;
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

using EFI_ALLOCATE_TYPE = UINT32;
using EFI_MEMORY_TYPE = UINT32;
using EFI_TIMER_DELAY = UINT32;
using EFI_INTERFACE_TYPE = UINT32;
using EFI_LOCATE_SEARCH_TYPE = UINT32;
using EFI_EVENT_NOTIFY = VOID(EFIAPI*)(EFI_EVENT Event, VOID* Context);

// A value for the Attributes argument of OpenProtocol. An interface opened this way need not be
// closed with CloseProtocol.
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;

using EFI_RAISE_TPL = EFI_TPL(EFIAPI*)(EFI_TPL NewTpl);
using EFI_RESTORE_TPL = VOID(EFIAPI*)(EFI_TPL OldTpl);
using EFI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
using EFI_FREE_PAGES = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_GET_MEMORY_MAP = EFI_STATUS(EFIAPI*)(UINTN* MemoryMapSize,
                                               EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                               UINTN* DescriptorSize, UINT32* DescriptorVersion);
using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                              VOID** Buffer);
using EFI_FREE_POOL = EFI_STATUS(EFIAPI*)(VOID* Buffer);
using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI*)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                             EFI_EVENT* Event);
using EFI_SET_TIMER = EFI_STATUS(EFIAPI*)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                          UINT64 TriggerTime);
using EFI_WAIT_FOR_EVENT = EFI_STATUS(EFIAPI*)(UINTN NumberOfEvents, EFI_EVENT* Event,
                                               UINTN* Index);
using EFI_SIGNAL_EVENT = EFI_STATUS(EFIAPI*)(EFI_EVENT Event);
using EFI_CLOSE_EVENT = EFI_STATUS(EFIAPI*)(EFI_EVENT Event);
using EFI_CHECK_EVENT = EFI_STATUS(EFIAPI*)(EFI_EVENT Event);
using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle,
                                                           const EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID* Interface);
using EFI_REINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle,
                                                             const EFI_GUID* Protocol,
                                                             VOID* OldInterface,
                                                             VOID* NewInterface);
using EFI_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle,
                                                             const EFI_GUID* Protocol,
                                                             VOID* Interface);
using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                VOID** Interface);
using EFI_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol,
                                                         EFI_EVENT Event, VOID** Registration);
using EFI_LOCATE_HANDLE = EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              const EFI_GUID* Protocol, VOID* SearchKey,
                                              UINTN* BufferSize, EFI_HANDLE* Buffer);
using EFI_LOCATE_DEVICE_PATH = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   EFI_HANDLE* Device);
using EFI_INSTALL_CONFIGURATION_TABLE = EFI_STATUS(EFIAPI*)(const EFI_GUID* Guid, VOID* Table);
using EFI_IMAGE_LOAD = EFI_STATUS(EFIAPI*)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                           VOID* SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE* ImageHandle);
using EFI_IMAGE_START = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize,
                                            CHAR16** ExitData);
using EFI_EXIT = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                     UINTN ExitDataSize, CHAR16* ExitData);
using EFI_IMAGE_UNLOAD_SERVICE = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle);
using EFI_EXIT_BOOT_SERVICES = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, UINTN MapKey);
using EFI_GET_NEXT_MONOTONIC_COUNT = EFI_STATUS(EFIAPI*)(UINT64* Count);
using EFI_STALL = EFI_STATUS(EFIAPI*)(UINTN Microseconds);
using EFI_SET_WATCHDOG_TIMER = EFI_STATUS(EFIAPI*)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16* WatchdogData);
using EFI_CONNECT_CONTROLLER = EFI_STATUS(EFIAPI*)(EFI_HANDLE ControllerHandle,
                                                   EFI_HANDLE* DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                                   BOOLEAN Recursive);
using EFI_DISCONNECT_CONTROLLER = EFI_STATUS(EFIAPI*)(EFI_HANDLE ControllerHandle,
                                                      EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
using EFI_OPEN_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                              VOID** Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
using EFI_CLOSE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                               EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
using EFI_OPEN_PROTOCOL_INFORMATION = EFI_STATUS(EFIAPI*)(
    EFI_HANDLE Handle, const EFI_GUID* Protocol,
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount);
using EFI_PROTOCOLS_PER_HANDLE = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle,
                                                     EFI_GUID*** ProtocolBuffer,
                                                     UINTN* ProtocolBufferCount);
using EFI_LOCATE_HANDLE_BUFFER = EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     const EFI_GUID* Protocol, VOID* SearchKey,
                                                     UINTN* NoHandles, EFI_HANDLE** Buffer);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Registration,
                                                VOID** Interface);
// Both take a NULL-terminated list of (GUID, interface) pairs.
using EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle, ...);
using EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, ...);
using EFI_CALCULATE_CRC32 = EFI_STATUS(EFIAPI*)(VOID* Data, UINTN DataSize, UINT32* Crc32);
using EFI_COPY_MEM = VOID(EFIAPI*)(VOID* Destination, VOID* Source, UINTN Length);
using EFI_SET_MEM = VOID(EFIAPI*)(VOID* Buffer, UINTN Size, UINT8 Value);
using EFI_CREATE_EVENT_EX = EFI_STATUS(EFIAPI*)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID* NotifyContext,
                                                const EFI_GUID* EventGroup, EFI_EVENT* Event);

// The firmware fills this table and the program calls through it, so the layout is a binary
// contract. Each member after Hdr is one 8-byte pointer, and adding, removing or moving one shifts
// all that follow, so that calls would reach the wrong service. Slots the program never calls must
// stay for the same reason.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Task priority services
    EFI_RAISE_TPL RaiseTPL;
    // Takes the level that RaiseTPL returned, so nested raises must be undone in reverse order.
    EFI_RESTORE_TPL RestoreTPL;

    // Memory services
    EFI_ALLOCATE_PAGES AllocatePages;
    // Needs the page count again, in pages of 4 KiB, whereas FreePool needs only the pointer.
    EFI_FREE_PAGES FreePages;
    // MemoryMapSize goes in as the buffer's size and comes back as the size used or needed. Step
    // through the entries by the returned DescriptorSize, which may be larger than the structure
    // the caller knows.
    EFI_GET_MEMORY_MAP GetMemoryMap;
    // Memory from here is released with FreePool, not FreePages.
    EFI_ALLOCATE_POOL AllocatePool;
    EFI_FREE_POOL FreePool;

    // Event and timer services
    EFI_CREATE_EVENT CreateEvent;
    // TriggerTime counts units of 100 ns, so one second is 10,000,000.
    EFI_SET_TIMER SetTimer;
    // Blocks until one event is signalled and stores that event's position in the array through
    // Index.
    EFI_WAIT_FOR_EVENT WaitForEvent;
    EFI_SIGNAL_EVENT SignalEvent;
    EFI_CLOSE_EVENT CloseEvent;
    // Returns at once with a status, where WaitForEvent would block.
    EFI_CHECK_EVENT CheckEvent;

    // Protocol handler services
    EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
    EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
    EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
    // The simpler form of OpenProtocol: it has no agent, controller or attributes to pass.
    EFI_HANDLE_PROTOCOL HandleProtocol;
    // Holds a place and is not a service. Without it RegisterProtocolNotify would move from 0x0A8
    // to 0x0A0, and every later slot with it.
    VOID* Reserved;
    EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
    // BufferSize is in bytes, not handles: three handles need 24. LocateHandleBuffer reports a
    // count instead.
    EFI_LOCATE_HANDLE LocateHandle;
    // DevicePath is read and written: on success it points at the part of the path that was not
    // matched. Pass a copy if the start is still needed.
    EFI_LOCATE_DEVICE_PATH LocateDevicePath;
    // A null Table removes the entry with that GUID.
    EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;

    // Image services
    EFI_IMAGE_LOAD LoadImage;
    // Returns when the started image exits. Any ExitData it hands back is pool memory that the
    // caller must free.
    EFI_IMAGE_START StartImage;
    // For an image that has been started, control goes back to the caller of StartImage and not to
    // the code after this call.
    EFI_EXIT Exit;
    EFI_IMAGE_UNLOAD_SERVICE UnloadImage;
    // MapKey must come from the latest GetMemoryMap. An allocation in between can change the map,
    // and the stale key is then refused. After success the boot services can no longer be called.
    EFI_EXIT_BOOT_SERVICES ExitBootServices;

    // Miscellaneous services
    EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
    // Takes microseconds, unlike SetTimer's 100 ns units: one second is 1,000,000.
    EFI_STALL Stall;
    // Timeout is in seconds, and zero turns the watchdog off.
    EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;

    // Driver support services
    EFI_CONNECT_CONTROLLER ConnectController;
    EFI_DISCONNECT_CONTROLLER DisconnectController;

    // Open and close protocol services
    EFI_OPEN_PROTOCOL OpenProtocol;
    // The handles and the GUID must be those given to OpenProtocol, since they identify which
    // opening ends.
    EFI_CLOSE_PROTOCOL CloseProtocol;
    EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;

    // Library services
    EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
    // The firmware allocates the array and the caller frees it with FreePool. NoHandles receives
    // the number of handles.
    EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
    // Gives an interface but not the handle it was found on, so it suits protocols of which one
    // instance is enough.
    EFI_LOCATE_PROTOCOL LocateProtocol;
    // The compiler cannot check the types of variadic arguments. The terminator must be a null
    // pointer, since a plain 0 is a 32-bit int and need not fill a pointer's slot.
    EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
    EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;

    // 32-bit CRC services
    EFI_CALCULATE_CRC32 CalculateCrc32;

    // Miscellaneous services
    EFI_COPY_MEM CopyMem;
    // The size comes before the value, the reverse of C's memset. Swapped integer arguments would
    // still compile.
    EFI_SET_MEM SetMem;
    EFI_CREATE_EVENT_EX CreateEventEx;
};

// Fixes the header at 24 bytes. The asserts below check points along the table, so a misplaced
// slot stops the build.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x018);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x048);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x098);
// Eight slots after HandleProtocol, 0x098 + 8 * 8, which holds only while Reserved is counted.
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 0x0D8);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170);
// The 24-byte header and 44 pointers: 24 + 44 * 8 = 376 = 0x178.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);
