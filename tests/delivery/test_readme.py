# SPDX-License-Identifier: MIT
"""What the README says of the set-ups is what the table of set-ups and the boot paths
do: which set-ups save their screen, and which load options GRUB's set-ups carry."""
import re

import pytest

from delivery_setup import REPO, setups
from firmware import boot, grub

README = (REPO / "README.md").read_text(encoding="utf-8")


def paragraph(start):
    """The README's paragraph that begins with `start`, its lines joined by blanks."""
    for text in README.split("\n\n"):
        if text.startswith(start):
            return " ".join(text.split())
    pytest.fail(f"the README has no paragraph that begins with {start!r}")


def named_set_ups(text):
    names = {setup.name for setup in setups.SET_UPS}
    return {word for word in re.findall(r"`([^`]+)`", text) if word in names}


def test_the_readme_names_every_set_up_that_saves_its_screen():
    text = paragraph("`tools/run-firmware --screen FILE.png`")
    named, _, not_named = text.partition("(not ")
    assert named_set_ups(named) == {setup.name for setup in setups.SET_UPS
                                    if setup.screen is not None}
    assert all(setups.BY_NAME[name].screen is None for name in named_set_ups(not_named))


# What the README says GRUB's set-ups carry and refuse, and a text of each kind.
GRUB_SAYS = ("Tabs arrive as they are; other control characters are refused, and so is "
             "text beyond ASCII")
CARRIED = ["a\ttab", "\t", "printable ~ text"]
REFUSED = [chr(code) for code in [*range(0x20), 0x7F] if code != 0x09] + ["gr\u00fc\u00df"]


def test_the_readme_says_which_options_grub_carries():
    assert GRUB_SAYS in paragraph("**GRUB.**")
    # The menu disk's own entry carries no options at all.
    carrying = [setup for setup in setups.SET_UPS
                if setup.path is grub and not setup.settings.get("menu")]
    assert carrying
    for setup in carrying:
        for options in CARRIED:
            grub.check_options(setup, options)
        for options in REFUSED:
            with pytest.raises(boot.OptionsRefused):
                grub.check_options(setup, options)
