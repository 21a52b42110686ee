// SPDX-License-Identifier: MIT
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

const char* unusable_file_kind(unsigned mode) {
    if (S_ISREG(mode)) {
        return nullptr;
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a pipe";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

bool read_input_file(const std::string& path, size_t largest, std::vector<uint8_t>& bytes,
                     std::string& error) {
    // O_NONBLOCK so that opening a named pipe with no writer returns at once; the kind of
    // file is then taken from the open descriptor, never from a second lookup of the name.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    if (fd < 0) {
        int open_error = errno;
        // A socket cannot be opened at all (ENXIO); say what it is rather than why not.
        const char* kind = stat(path.c_str(), &status) == 0 ? unusable_file_kind(status.st_mode) : nullptr;
        error = kind ? "refusing " + path + ": it is " + kind + ", not a regular file"
                     : "cannot read " + path + ": " + std::strerror(open_error);
        return false;
    }
    if (fstat(fd, &status) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    if (const char* kind = unusable_file_kind(status.st_mode)) {
        error = "refusing " + path + ": it is " + kind + ", not a regular file";
        close(fd);
        return false;
    }
    if (static_cast<uint64_t>(status.st_size) > largest) {
        error = "refusing " + path + ": " + std::to_string(status.st_size) +
                " bytes, more than the " + std::to_string(largest >> 20) + " MiB such a file can be";
        close(fd);
        return false;
    }
    size_t size = static_cast<size_t>(status.st_size);
    try {
        bytes.resize(size + 1);
    } catch (const std::bad_alloc&) {
        error = "cannot read " + path + ": out of memory";
        close(fd);
        return false;
    }
    // The file may change while it is read: asking for one byte more than fstat gave
    // shows whether it grew.
    size_t filled = 0;
    int read_error = 0;
    while (filled <= size) {
        ssize_t got = read(fd, bytes.data() + filled, size + 1 - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            read_error = errno;
        }
        if (got <= 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    close(fd);
    if (filled != size) {
        error = "cannot read " + path + ": " +
                (read_error != 0 ? std::strerror(read_error) : "it changed while it was read");
        return false;
    }
    bytes.resize(size);
    return true;
}
