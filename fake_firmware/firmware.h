// SPDX-License-Identifier: MIT
// The fake firmware's tables and services, and the run of the image on them.
#pragma once

#include "pe_image.h"
#include "scenario.h"

struct RunOutcome {
    bool exit_called = false;  // Exit was called
    EFI_STATUS exit_status = 0;
    bool returned = false;     // the entry point returned
    EFI_STATUS returned_status = 0;
};

// Builds the system table, boot services and protocols the scenario describes.
void build_firmware(const Scenario& scenario, const LoadedImage& image);

// Calls the image's entry point with the image handle and the system table. Returns
// when Exit ends the run or when the entry point returns.
RunOutcome run_image(const LoadedImage& image);

// The checks that can only be made once the run is over (every text freed, the status
// returned after an Exit that returned).
void check_after_run(const RunOutcome& outcome);
