"""tools/markdown.py: a value written into a Markdown table cell renders as itself, as
GitHub's own renderer (cmark-gfm, with its table extension) shows it: no tag, character
reference, cell break, emphasis or code span made of it."""
import html
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[2] / "tools"))
import markdown  # noqa: E402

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
]


@pytest.fixture(scope="module")
def render():
    if shutil.which("cmark-gfm") is None:
        pytest.fail("cmark-gfm is missing: install it (make test does)")

    def render(text):
        return subprocess.run(["cmark-gfm", "-e", "table"], input=text, capture_output=True,
                              text=True, check=True).stdout
    return render


def test_each_value_renders_as_itself_in_a_table(render):
    rows = "".join(f"| {markdown.cell(value)} | {index} |\n" for index, value in enumerate(VALUES))
    rendered = render("| value | row |\n|---|---|\n" + rows)
    cells = re.findall(r"<tr>\n<td>(.*?)</td>\n<td>(\d+)</td>\n</tr>", rendered, re.S)
    assert [int(index) for _, index in cells] == list(range(len(VALUES))), rendered
    for (inner, _), value in zip(cells, VALUES):
        assert "<" not in inner, f"{value!r} made markup: {inner!r}"
        assert html.unescape(inner) == value


def test_plain_values_are_written_as_they_are():
    for value in ["plain text", "\\EFI\\BOOT\\BOOTAA64.EFI", "0x0 (EFI_SUCCESS)", "EDK II"]:
        assert markdown.cell(value) == value


def test_the_readme_holds_no_text_that_renders_as_markup(render, repo_root):
    """`<none>` in the README's table, or a <placeholder> in its prose, vanished when the
    page was rendered: GitHub's renderer drops raw HTML."""
    rendered = render((repo_root / "README.md").read_text(encoding="utf-8"))
    assert "raw HTML omitted" not in rendered, \
        [line for line in rendered.splitlines() if "raw HTML omitted" in line]
