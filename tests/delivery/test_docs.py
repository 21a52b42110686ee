# SPDX-License-Identifier: MIT
"""The README and the pages of docs/: each renders whole on GitHub's renderer, every page
is linked from the README and every link leads somewhere; and what they say of the set-ups
is what the table of set-ups and the boot paths do: which set-ups save their screen, and
which load options GRUB's set-ups carry."""
import html
import re
import shutil
import subprocess

import pytest

from delivery_setup import REPO, setups
from fwtools.runner import boot
from fwtools.runner.paths import grub

README = REPO / "README.md"
PAGES = sorted((REPO / "docs").glob("*.md"))
MARKDOWN = [README, *PAGES, REPO / "tools" / "README.md"]
# The extensions GitHub's renderer turns on.
EXTENSIONS = ("table", "strikethrough", "autolink", "tagfilter")


def paragraph(start):
    """The paragraph of the README or of a page that begins with `start`, its lines
    joined by blanks."""
    for path in MARKDOWN:
        for text in path.read_text(encoding="utf-8").split("\n\n"):
            if text.startswith(start):
                return " ".join(text.split())
    pytest.fail(f"no paragraph of the README or docs/ begins with {start!r}")


def render(path):
    if shutil.which("cmark-gfm") is None:
        pytest.fail("cmark-gfm is missing: install it (make test does)")
    command = ["cmark-gfm", *[word for name in EXTENSIONS for word in ("-e", name)], path]
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def table_blocks(text):
    """The runs of lines that start with "|" outside code blocks: each is a table as
    written, its header, its delimiter row and its rows."""
    blocks, current, fenced = [], [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        if not fenced and line.startswith("|"):
            current.append(line)
            continue
        if current:
            blocks.append(current)
            current = []
    return blocks + ([current] if current else [])


@pytest.mark.parametrize("path", MARKDOWN, ids=lambda path: path.name)
def test_every_table_renders_with_all_its_rows(path):
    written = [len(block) - 1 for block in table_blocks(path.read_text(encoding="utf-8"))]
    rendered = [table.count("<tr>") for table in render(path).split("<table>")[1:]]
    assert rendered == written, (f"{path.name}: tables of {written} rows as written "
                                 f"render as tables of {rendered} rows")


@pytest.mark.parametrize("path", MARKDOWN, ids=lambda path: path.name)
def test_no_text_renders_as_markup(path):
    """`<none>` in a table, or a <placeholder> in the prose, vanishes when the page is
    rendered: GitHub's renderer drops raw HTML."""
    rendered = render(path)
    assert "raw HTML omitted" not in rendered, \
        [line for line in rendered.splitlines() if "raw HTML omitted" in line]


def links(path):
    return [html.unescape(target) for target in re.findall(r'(?:href|src)="([^"]+)"', render(path))]


def test_every_page_is_linked_from_the_readme():
    linked = {target for target in links(README) if target.startswith("docs/")}
    assert sorted(f"docs/{page.name}" for page in PAGES) == sorted(
        target for target in linked if target.endswith(".md"))


@pytest.mark.parametrize("path", MARKDOWN, ids=lambda path: path.name)
def test_every_link_between_the_files_leads_to_one(path):
    for target in links(path):
        if re.match(r"[a-z]+:", target) or target.startswith("#"):
            continue
        assert (path.parent / target.split("#")[0]).exists(), f"{path.name}: {target}"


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
                if setup.boot_path is grub and not setup.settings.menu]
    assert carrying
    for setup in carrying:
        for options in CARRIED:
            grub.check_options(setup, options)
        for options in REFUSED:
            with pytest.raises(boot.OptionsRefused):
                grub.check_options(setup, options)
