// SPDX-License-Identifier: MIT
// Memory that the firmware hands to the image, placed so that misuse faults at once:
// every buffer ends at a page boundary with an inaccessible page after it, and things
// the image must never look into (handles, device paths, vendor tables) point into
// inaccessible pages. Each range has a name, so that a fault can say what was touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// `size` bytes, zeroed, ending exactly at a page boundary followed by an inaccessible
// page. Size 0 gives the address of that inaccessible page.
void* guarded_alloc(size_t size, const std::string& name);

// A distinct address inside inaccessible memory.
void* inaccessible_object(const std::string& name);

// Makes the pages of a guarded buffer inaccessible, as after it has been freed.
void retire_guarded(const void* buffer, size_t size, const std::string& name);

void name_range(uintptr_t start, size_t size, const std::string& name);

// What the address belongs to: "the load options", "just past the end of the
// configuration table", "image RVA 0x1234 (.text)", ... or "unnamed memory".
std::string describe_address(uintptr_t address);
