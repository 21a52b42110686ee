// SPDX-License-Identifier: MIT
#include "../uefi/device_path_to_text.h"
#include "../uefi/loaded_image.h"
#include "console.h"
#include "load_options.h"
#include "report.h"

// Prints `path` as text with its line end and frees the text. A NULL path prints
// "<none>". Returns EFI_SUCCESS, EFI_OUT_OF_RESOURCES when the firmware cannot convert
// the path, or the failing status of FreePool.
EFI_STATUS print_device_path(const EFI_DEVICE_PATH_PROTOCOL* path,
                             EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* device_path_to_text) {
    if (path == nullptr) {
        print(u"<none>\r\n");
        return EFI_SUCCESS;
    }
    CHAR16* text = device_path_to_text->ConvertDevicePathToText(path, TRUE, FALSE);
    if (text == nullptr) {
        print(u"Cannot convert device path to text\r\n");
        return EFI_OUT_OF_RESOURCES;
    }
    print(text);
    print(u"\r\n");
    EFI_STATUS status = g_boot_services->FreePool(text);
    if (status != EFI_SUCCESS) {
        print(u"Cannot free pool memory\r\n");
    }
    return status;
}

// The last section: it settles the run's status and ends the run on every path. Every
// status other than EFI_SUCCESS, a warning too, counts as a failure.
EFI_STATUS print_image_and_boot_device(EFI_HANDLE ImageHandle) {
    EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* device_path_to_text = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* boot_device_path = nullptr;

    EFI_STATUS status = g_boot_services->OpenProtocol(
        ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&loaded_image),
        nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (status != EFI_SUCCESS) {
        print(u"Cannot open loaded image protocol\r\n");
        return finish_report(ImageHandle, status);
    }

    print(u"Load options: ");
    print_load_options(loaded_image->LoadOptions, loaded_image->LoadOptionsSize);
    print(u"\r\n");

    status = g_boot_services->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                             reinterpret_cast<VOID**>(&device_path_to_text));
    if (status != EFI_SUCCESS) {
        print(u"Cannot open device path to text protocol\r\n");
        return finish_report(ImageHandle, status);
    }

    print(u"File path: ");
    status = print_device_path(loaded_image->FilePath, device_path_to_text);
    if (status != EFI_SUCCESS) {
        return finish_report(ImageHandle, status);
    }

    if (loaded_image->DeviceHandle == nullptr) {
        print(u"Missing device handle\r\n");
        return finish_report(ImageHandle, EFI_SUCCESS);
    }

    status = g_boot_services->OpenProtocol(
        loaded_image->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
        reinterpret_cast<VOID**>(&boot_device_path), nullptr, nullptr,
        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (status != EFI_SUCCESS) {
        print(u"Missing device path for device handle\r\n");
        return finish_report(ImageHandle, status);
    }

    print(u"Boot device: ");
    return finish_report(ImageHandle, print_device_path(boot_device_path, device_path_to_text));
}
