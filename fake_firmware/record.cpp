// SPDX-License-Identifier: MIT
#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "input_file.h"

namespace {

// Keeps the run's record, one JSON object per line, and ends the process. An Event gathers its
// line in memory and emit writes it to record_fd, which open_record or use_record_descriptor must
// have set; until then emit does nothing. With open_record the lines go to a temporary file that
// end_run renames, so the final name changes hands only when the run ends. Messages for people go
// to standard error through say, and report_violation uses both ways and counts.
int record_fd = -1;
unsigned violations = 0;
// Set while the record is written under a temporary name; read by end_run, which may
// run in a signal handler, so they are not touched again once set.
std::string record_path;
std::string temporary_path;

void append_escaped(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace

// A write may take only part of the text: if 60 of 100 bytes go out, the loop continues with the
// other 40. On an error the rest is dropped and the caller is not told.
void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

bool open_record(const std::string& path, std::string& error) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0) {
        if (const char* kind = unusable_file_kind(status.st_mode)) {
            error = "refusing the record " + path + ": it is " + kind + ", not a regular file";
            return false;
        }
    } else if (errno != ENOENT) {
        error = "cannot write the record " + path + ": " + std::strerror(errno);
        return false;
    }
    // Placed beside the final file so that the rename stays within one directory; the process id
    // keeps simultaneous runs with the same path apart.
    std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write the record " + path + ": " + std::strerror(errno);
        return false;
    }
    // Set only once the file is open, so that end_run has nothing to rename after a failure above.
    record_path = path;
    temporary_path = temporary;
    record_fd = fd;
    return true;
}

bool use_record_descriptor(int fd, std::string& error) {
    struct stat status;
    int flags = fcntl(fd, F_GETFL);
    // Descriptors 0 to 2 are the standard streams, and messages already go to 2.
    if (fd < 3 || flags < 0 || fstat(fd, &status) != 0) {
        error = "--record-fd " + std::to_string(fd) + " is no open descriptor above 2";
        return false;
    }
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
        // The kind cannot be null here, as that stands for a regular file, which the condition has
        // ruled out.
        error = "--record-fd " + std::to_string(fd) + " is " + unusable_file_kind(status.st_mode) +
                ", not a regular file or a pipe";
        return false;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        error = "--record-fd " + std::to_string(fd) + " is open for reading only";
        return false;
    }
    record_fd = fd;
    return true;
}

// Uses _exit, so no destructors or exit handlers run, which also suits the signal handlers that
// call it. Nothing buffered is lost, because the record is written with write directly.
void end_run(int code) {
    if (!temporary_path.empty()) {
        rename(temporary_path.c_str(), record_path.c_str());
    }
    _exit(code);
}

// The object stays open until emit adds the closing brace to a copy, so fields can be chained in
// between.
Event::Event(const char* name) {
    line_ = "{\"event\": ";
    append_escaped(line_, name);
}

Event& Event::field(const char* key, uint64_t value) {
    return raw(key, std::to_string(value));
}

Event& Event::field(const char* key, const std::string& text) {
    std::string json;
    append_escaped(json, text);
    return raw(key, json);
}

Event& Event::ucs2(const char* key, const char16_t* text, size_t length) {
    std::string json = "\"";
    for (size_t i = 0; i < length; ++i) {
        char16_t c = text[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            json += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            json += escape;
        }
    }
    json += '"';
    return raw(key, json);
}

Event& Event::null(const char* key) {
    return raw(key, "null");
}

// `json` goes in as it is, so it must already be valid JSON; only the key is escaped. The leading
// comma is right even for the first field, as "event" comes before it.
Event& Event::raw(const char* key, const std::string& json) {
    line_ += ", ";
    append_escaped(line_, key);
    line_ += ": ";
    line_ += json;
    return *this;
}

void Event::emit() {
    if (record_fd < 0) {
        return;
    }
    std::string line = line_ + "}\n";
    write_all(record_fd, line.data(), line.size());
}

void say(const std::string& message) {
    std::string line = "fake-firmware: " + message + "\n";
    write_all(STDERR_FILENO, line.data(), line.size());
}

void report_violation(const std::string& message) {
    // Counted even when there is no record, since main takes its exit code from this count.
    ++violations;
    say("rule broken: " + message);
    Event("violation").field("message", message).emit();
}

unsigned violation_count() {
    return violations;
}
