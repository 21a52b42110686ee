// The record of a run: one JSON object per line, written as events happen, so that a
// run that faults or is stopped leaves everything up to that point behind.
#pragma once

#include <cstdint>
#include <string>

bool open_record(const std::string& path);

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
