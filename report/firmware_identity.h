// SPDX-License-Identifier: MIT
#pragma once

#include "report.h"

// Builds the UEFI revision text of `revision` (major in the upper 16 bits) in
// `scratch_text`: "major.minor-tens" and ".minor-units" only when that digit is not 0,
// as the UEFI specification writes its revisions (2.7, 2.3.1).
void build_revision_text(UINT32 revision, CHAR16 (&scratch_text)[scratch_text_length]);

// Writes `value` as eight lower-case hexadecimal digits and a NUL into `scratch_text`.
void build_hexadecimal_text(UINT32 value, CHAR16 (&scratch_text)[scratch_text_length]);
