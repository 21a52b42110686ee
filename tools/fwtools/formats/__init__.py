# SPDX-License-Identifier: MIT
"""Text formats written once: Markdown table cells."""
