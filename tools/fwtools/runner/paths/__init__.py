# SPDX-License-Identifier: MIT
"""The boot paths: one module each for a way of bringing the image to a firmware (the
EDK2 shell's script, U-Boot's prompt, QEMU's -kernel, removable media, a boot entry,
GRUB, an installed system). Each gives `check_options(setup, options)` and
`run(setup, target, options, ...)`; setups.py loads them when a run first uses one."""
