// SPDX-License-Identifier: MIT
// Names of statuses and GUIDs, for the command line, the record and the messages.
#pragma once

#include <string>

#include "../uefi/guid.h"
#include "../uefi/status.h"

// Accepts the UEFI name of a status (EFI_NOT_FOUND, EFI_WARN_DELETE_FAILURE, ...).
bool status_from_name(const std::string& name, EFI_STATUS& status);

// The UEFI name of a status, or its value in hexadecimal when it has none here.
std::string status_name(EFI_STATUS status);

// Accepts a short name (dtb, acpi20, acpi10, smbios, smbios3) or the text form of a GUID.
bool guid_from_name(const std::string& name, EFI_GUID& guid);

// The short name of a GUID this firmware knows (loaded-image, device-path, ...), or its
// text form.
std::string guid_name(const EFI_GUID& guid);

bool same_guid(const EFI_GUID& a, const EFI_GUID& b);

std::string hex(uint64_t value);
