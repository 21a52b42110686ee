// SPDX-License-Identifier: MIT
// Forced into every translation unit of the image (-include). Declarations as well as
// definitions get hidden visibility, so that the compiler reaches every symbol of the
// image PC-relatively instead of through a GOT, whose words would need relocation.
#pragma GCC visibility push(hidden)
