# SPDX-License-Identifier: MIT
"""LAVA: a job for each set-up, the files the jobs fetch, and their run in LAVA's own
dispatcher."""
