# SPDX-License-Identifier: MIT
"""Formats written once: Markdown table cells, the PE32+ fields a signature touches,
ELF's dynamic tags and AArch64 immediates."""
