// SPDX-License-Identifier: MIT
#include "guarded_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "names.h"
#include "record.h"
#include "scenario.h"

namespace {

// Hands out memory that faults on misuse and keeps a name for each range. guarded_alloc,
// inaccessible_object and retire_guarded all add to one list through name_range, which
// describe_address searches from the newest entry back. Nothing is unmapped or taken off the list.
constexpr size_t page = 0x1000;

struct NamedRange {
    uintptr_t start;
    size_t size;
    std::string name;
};

// The list is created on first use, so name_range also works during the static initialization of
// another file.
std::vector<NamedRange>& ranges() {
    static std::vector<NamedRange> list;
    return list;
}

size_t round_up(size_t size) {
    // Works because page is a power of two: 1 gives 0x1000, 0x1000 stays, and 0 stays 0.
    return (size + page - 1) & ~(page - 1);
}

[[noreturn]] void out_of_memory() {
    say("cannot map memory for the firmware's tables");
    end_run(exit_usage);
}

}  // namespace

void name_range(uintptr_t start, size_t size, const std::string& name) {
    ranges().push_back({start, size, name});
}

void* guarded_alloc(size_t size, const std::string& name) {
    size_t readable = round_up(size);
    void* mapping = mmap(nullptr, readable + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        out_of_memory();
    }
    uintptr_t guard = reinterpret_cast<uintptr_t>(mapping) + readable;
    if (mprotect(reinterpret_cast<void*>(guard), page, PROT_NONE) != 0) {
        out_of_memory();
    }
    name_range(guard, page, "just past the end of " + name);
    // The buffer is pushed up against the guard page: 10 bytes start at offset 0xFF6 of a one-page
    // mapping.
    name_range(guard - size, size, name);
    return reinterpret_cast<void*>(guard - size);
}

void* inaccessible_object(const std::string& name) {
    static uintptr_t next = 0, end = 0;
    constexpr size_t spacing = 0x100;
    // One mapping holds 0x4000 / 0x100 = 64 objects, so next meets end exactly.
    if (next == end) {
        void* mapping = mmap(nullptr, 4 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            out_of_memory();
        }
        next = reinterpret_cast<uintptr_t>(mapping);
        end = next + 4 * page;
    }
    uintptr_t object = next;
    next += spacing;
    name_range(object, spacing, name);
    return reinterpret_cast<void*>(object);
}

void retire_guarded(const void* buffer, size_t size, const std::string& name) {
    uintptr_t end = reinterpret_cast<uintptr_t>(buffer) + size;
    // Rounds down because the buffer usually starts inside a page; its end is already on a
    // boundary.
    uintptr_t start = (reinterpret_cast<uintptr_t>(buffer)) & ~(page - 1);
    if (end > start) {
        mprotect(reinterpret_cast<void*>(start), round_up(end - start), PROT_NONE);
    }
    // Later names win in describe_address.
    name_range(reinterpret_cast<uintptr_t>(buffer), size, name);
}

std::string describe_address(uintptr_t address) {
    const std::vector<NamedRange>& list = ranges();
    for (size_t i = list.size(); i-- > 0;) {
        const NamedRange& range = list[i];
        // Subtracting avoids an overflow in start + size, and a range of size 0 matches nothing.
        if (address >= range.start && address - range.start < range.size) {
            return range.name;
        }
    }
    return "unnamed memory";
}
