// SPDX-License-Identifier: MIT
// Memory that ends exactly where readable memory ends: a read-write page followed by a
// page with no access, so that any read past the end of data placed at the end of the
// first page faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

class GuardedPage {
public:
    GuardedPage() {
        page_size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* memory = mmap(nullptr, 2 * page_size_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            std::abort();
        }
        base_ = static_cast<uint8_t*>(memory);
        if (mprotect(base_ + page_size_, page_size_, PROT_NONE) != 0) {
            std::abort();
        }
    }
    ~GuardedPage() { munmap(base_, 2 * page_size_); }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    // The address `size` bytes before the end of the readable page.
    uint8_t* last_bytes(size_t size) { return base_ + page_size_ - size; }
    // The first byte that faults when touched.
    uint8_t* guard() { return base_ + page_size_; }

private:
    size_t page_size_ = 0;
    uint8_t* base_ = nullptr;
};
