// SPDX-License-Identifier: MIT
// The record of a run: one JSON object per line, written as events happen, so that a
// run that faults or is stopped leaves everything up to that point behind.
#pragma once

#include <cstdint>
#include <string>

// Writes the record to a temporary name of its own beside `path` (path.PID.tmp), which
// end_run renames to `path`, so a run that faults still leaves its record there and two
// runs never write into one file. Refuses a `path` that is there and not a regular file.
// On failure `error` holds one line.
bool open_record(const std::string& path, std::string& error);

// Writes the record to the open descriptor `fd` (3 or more), a regular file or a pipe
// that its owner reads.
bool use_record_descriptor(int fd, std::string& error);

// Ends the program with `code`, after putting the record in place. Safe in a signal
// handler.
[[noreturn]] void end_run(int code);

class Event {
public:
    explicit Event(const char* name);
    Event& field(const char* key, uint64_t value);
    Event& field(const char* key, const std::string& text);
    Event& field(const char* key, const char* text) { return field(key, std::string(text)); }
    // UCS-2 text, each code unit other than printable ASCII written as \uXXXX.
    Event& ucs2(const char* key, const char16_t* text, size_t length);
    Event& null(const char* key);
    Event& raw(const char* key, const std::string& json);
    void emit();

private:
    std::string line_;
};

// A broken rule of the firmware interface: a line on stderr and a "violation" event.
void report_violation(const std::string& message);
unsigned violation_count();

// One line on stderr, prefixed with the program name.
void say(const std::string& message);

// Writes all of `text` to a file descriptor, retrying short writes.
void write_all(int fd, const char* text, size_t length);
