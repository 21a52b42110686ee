# SPDX-License-Identifier: MIT
"""tools/fwtools/formats/markdown.py: a value written into a Markdown table cell renders as itself, as
GitHub's own renderer (cmark-gfm, with the extensions GitHub turns on) shows it: no tag,
character reference, cell break, emphasis, strikethrough, code span, link or image made
of it, and no blank trimmed."""
import html
import random
import re
import shutil
import subprocess

import pytest

from fwtools.formats import markdown

VALUES = [
    "<none>",
    "<b>bold</b> <!-- a comment --> <br>",
    "x & y &amp; &lt;none&gt; &#60;",
    "a | b",
    "a \\| b",
    "\\<none\\>",
    "\\EFI\\BOOT\\BOOTAA64.EFI",
    "/efi\\boot\\bootaa64.efi",
    "PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)",
    "*emphasis* **strong** `code` ``two``",
    "end in a backslash \\",
    "\\\\ two backslashes and \\* one",
    "0x0 (EFI_SUCCESS)",
    "plain text",
    # A firmware's words that became an image, a link and emphasis.
    "![p](http://e.invalid/p) [ok](x) _a_",
    "[ok][x] [x] [^1] <http://e.invalid> ![p][x]",
    "_a_ __b__ _c d_ x_y_z a_ _b é_è_ 1_2",
    "~a~ ~~b~~ ~~~c~~~",
    "http://e.invalid/a HTTPS://e.invalid ftp://e.invalid www.e.invalid WWW.e.invalid",
    "  two blanks before, a tab after\t",
    " ",
    "a backslash before a trailing blank \\ ",
    "\\[not a link\\](x) \\_a\\_ \\~b\\~",
]
# GitHub's renderer: GitHub Flavored Markdown's extensions, as github.com turns them on.
EXTENSIONS = ["table", "strikethrough", "autolink", "tagfilter", "tasklist", "footnotes"]


@pytest.fixture(scope="module")
def render():
    if shutil.which("cmark-gfm") is None:
        pytest.fail("cmark-gfm is missing: install it (make test does)")

    def render(text):
        command = ["cmark-gfm"] + [word for name in EXTENSIONS for word in ("-e", name)]
        return subprocess.run(command, input=text, capture_output=True, text=True,
                              check=True).stdout
    return render


def rendered_cells(render, values):
    """The HTML of each value's cell, rendered in one table."""
    rows = "".join(f"| {markdown.cell(value)} | {index} |\n" for index, value in enumerate(values))
    rendered = render("| value | row |\n|---|---|\n" + rows)
    cells = re.findall(r"<tr>\n<td>(.*?)</td>\n<td>(\d+)</td>\n</tr>", rendered, re.S)
    assert [int(index) for _, index in cells] == list(range(len(values))), rendered
    return [inner for inner, _ in cells]


def test_each_value_renders_as_itself_in_a_table(render):
    for inner, value in zip(rendered_cells(render, VALUES), VALUES):
        assert "<" not in inner, f"{value!r} made markup: {inner!r}"
        assert html.unescape(inner) == value


# GitHub's renderer links an e-mail address (and an xmpp: one) whatever escapes it holds,
# since it joins the text first: the link keeps the address's characters, and is all the
# markup allowed.
LINK = re.compile(r'<a href="([^"<]*)">([^<]*)</a>')


def email_link(href, text):
    return "@" in text and (href == f"mailto:{text}" or href == text
                            and text.partition(":")[0] in ("mailto", "xmpp"))
# Every kind of character and text that means something to a renderer, and plain ones
# around it; NUL is not among them, since no HTML holds it.
PIECES = list("`*_~[]()!<>&|\\:/.@#;=\"' \t\v\fab1Zé€😀-+^{}$%?,") + [
    "www.", "WWW.", "http://", "HTTPS://", "ftp://", "&amp;", "&#60;", "<b>", "-->", "[^1]",
    "a@b.org", "mailto:", "xmpp:", "](x)", "![", "__", "~~"]


def test_any_text_renders_as_itself_in_a_table(render):
    generator = random.Random(25)
    values = ["".join(generator.choice(PIECES) for _ in range(generator.randint(1, 12)))
              for _ in range(4000)]
    for inner, value in zip(rendered_cells(render, values), values):
        shown = LINK.sub(lambda link: link[2] if email_link(*link.groups()) else link[0], inner)
        assert "<" not in shown, f"{value!r} made markup: {inner!r}"
        assert html.unescape(shown) == value, f"{value!r} renders as {inner!r}"


def test_plain_values_are_written_as_they_are():
    for value in ["plain text", "\\EFI\\BOOT\\BOOTAA64.EFI", "0x0 (EFI_SUCCESS)", "EDK II"]:
        assert markdown.cell(value) == value
