// SPDX-License-Identifier: MIT
// The image's byte routines, compiled for the host under names of their own so that
// they neither replace nor are replaced by the host C library's.
#define memcmp fwreport_memcmp
#define memmove fwreport_memmove
#define memcpy fwreport_memcpy
#define memset fwreport_memset
#include "../../runtime/memory.cpp"
