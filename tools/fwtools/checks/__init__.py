# SPDX-License-Identifier: MIT
"""The link checker and the image checker."""
