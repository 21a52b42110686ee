// SPDX-License-Identifier: MIT
// A console and system table for host tests of the report's sections: every
// OutputString call is recorded as one piece of text.
#pragma once

#include <string>
#include <vector>

#include "../../report/report.h"

struct FakeConsole {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol{};
    std::vector<std::u16string> pieces;

    std::u16string text() const {
        std::u16string all;
        for (const auto& piece : pieces) {
            all += piece;
        }
        return all;
    }
};

// Installs `console` and `system_table` as the report's globals for one test.
class ReportGlobals {
public:
    ReportGlobals(FakeConsole& console, EFI_SYSTEM_TABLE& system_table);
    ~ReportGlobals();
};
