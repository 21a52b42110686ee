# SPDX-License-Identifier: MIT
"""What the matrix makes of its boots, with no boot: whether a set-up's column differs
from its transcript (tests/boot/transcripts, the console of a real boot), how the page
links each picture, and why a refusal of the unsigned image happened
(tools/fwtools/matrix/matrix_report.py). tests/boot/test_matrix.py runs the command."""
import html
import html.parser
import re
import types
import urllib.parse

import pytest

from boot_helpers import REPO
from fwtools.matrix import matrix_report
from fwtools.runner import setups

TRANSCRIPTS = REPO / "tests" / "boot" / "transcripts"


UBOOT_DISK = TRANSCRIPTS.joinpath("uboot-disk.txt").read_text().splitlines()
VENDOR = "Firmware vendor: Das U-Boot"
STATUS = "Exit status: EFI_SUCCESS (U-Boot reported no failure)"


# (how the expected transcript differs from what the boot printed, which is the
# transcript that U-Boot's own console gave, or None for no expected transcript at all;
# the line that says why the set-up fails)
DIFFERING_TRANSCRIPTS = [
    pytest.param([VENDOR.replace("U-Boot", "Boot") if line == VENDOR else line
                  for line in UBOOT_DISK],
                 f"line 3 is {VENDOR!r}, its boot test expects 'Firmware vendor: Das Boot'",
                 id="a-line-differs"),
    pytest.param(UBOOT_DISK + ["one line more"],
                 "line 11 is '', its boot test expects 'one line more'", id="a-line-missing"),
    pytest.param(UBOOT_DISK[:-1], f"line 10 is {STATUS!r}, its boot test expects ''",
                 id="a-line-too-many"),
    pytest.param(None, "no expected transcript to compare with", id="no-transcript"),
]


@pytest.mark.parametrize("expected, why", DIFFERING_TRANSCRIPTS)
def test_a_set_up_that_boots_otherwise_than_its_transcript_has_a_problem(expected, why):
    booted = matrix_report.Outcome(lines=UBOOT_DISK)
    assert matrix_report.problem(booted, expected) == why
    assert matrix_report.problem(booted, UBOOT_DISK) is None


class Images(html.parser.HTMLParser):
    """The attributes of each <img> of a page, as a browser reads them."""

    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attributes):
        if tag == "img":
            self.found.append(dict(attributes))


# A URL's path holds these as they are; anything else is percent-encoded (RFC 3986).
URL_PATH = re.compile(r"(?:[A-Za-z0-9\-._~!$&'()*+,;=:@/]|%[0-9A-F]{2})*")


@pytest.mark.parametrize("folder", ['shots "today" & <new>', "a#b?c%d;e", "it's ünï",
                                    "plain"])
def test_the_page_links_each_picture_by_a_url_that_names_it(tmp_path, folder):
    screens = tmp_path / folder
    picture = screens / "shim.png"
    page = tmp_path / "out" / "matrix.html"
    outcomes = {"shim": matrix_report.Outcome(failure="refused", picture=picture),
                "edk2": matrix_report.Outcome(failure="refused")}
    parser = Images()
    parser.feed(matrix_report.html_page(["edk2", "shim"], outcomes, page))
    (image,) = parser.found
    assert URL_PATH.fullmatch(image["src"]), image["src"]
    assert not urllib.parse.urlsplit(image["src"]).scheme
    # The URL, resolved against the page's own, names the picture's file.
    page_url = page.absolute().as_uri()
    assert urllib.parse.urljoin(page_url, image["src"]) == picture.absolute().as_uri()
    assert image["alt"] == "the screen of shim"


UNSIGNED_REFUSAL = TRANSCRIPTS.joinpath("secure-boot.txt").read_text().splitlines()[-1]
TEST_KEY = "qemu-efi-aarch64's test key (PkKek-1-snakeoil)"
GIVEN = matrix_report.GIVEN_KEY


def refused_outcome(name, signed_with):
    # The refusal as EDK2's boot manager printed it (the set-up's transcript).
    words = UNSIGNED_REFUSAL.split("(from the boot manager: ")[1].removesuffix(")")
    result = types.SimpleNamespace(lines=[], status_line=UNSIGNED_REFUSAL, succeeded=False,
                                   refusal=words)
    return matrix_report.Outcome(lines=[UNSIGNED_REFUSAL], result=result,
                                 note=matrix_report.refusal_note(setups.BY_NAME[name],
                                                                 signed_with, TEST_KEY))


# (set-up, who signed the image it booted (None: unsigned), what its refusal means, or
# None where the firmware's words say it all)
REFUSALS = [
    ("secure-boot", None, "it booted the unsigned image (--unsigned): this firmware boots "
                          "only an image signed with the firmware's test key"),
    ("ms-keys", None, "it booted the unsigned image (--unsigned); signed with qemu-efi-aarch64's "
                      "test key (PkKek-1-snakeoil) it is refused too, since this firmware holds "
                      "only Microsoft's keys"),
    ("ms-keys", TEST_KEY, "it booted the image signed with qemu-efi-aarch64's test key "
                          "(PkKek-1-snakeoil), which this firmware refuses: it holds only "
                          "Microsoft's keys"),
    ("ms-keys", GIVEN, "it booted the image signed with the key given (--signed-image, as make "
                       "matrix KEY=... CERT=... gives it), which this firmware refuses: it holds "
                       "only Microsoft's keys"),
    # A key of the user's that this firmware does not hold.
    ("secure-boot", GIVEN, "it booted the image signed with the key given (--signed-image, as "
                           "make matrix KEY=... CERT=... gives it), which this firmware refuses: "
                           "it holds only the firmware's test key"),
    ("secure-boot", TEST_KEY, None),
    ("uboot", None, None),
    ("uboot", TEST_KEY, None),
]


@pytest.mark.parametrize("name, signed_with, note", REFUSALS,
                         ids=[f"{name}-{'unsigned' if signed is None else signed.split()[1]}"
                              for name, signed, _ in REFUSALS])
def test_a_refusal_says_why_where_the_firmwares_words_do_not(tmp_path, name, signed_with,
                                                             note):
    outcomes = {name: refused_outcome(name, signed_with)}
    terminal = " ".join(matrix_report.terminal_table([name], outcomes, 72).split())
    table = matrix_report.markdown_table([name], outcomes)
    (why,) = [line for line in table.splitlines() if line.startswith("| Why |")]
    page = matrix_report.html_page([name], outcomes, tmp_path / "matrix.html")
    (entry,) = matrix_report.json_document([name], outcomes, tmp_path / "matrix.json",
                                           signed_with)["set_ups"]
    if note is None:
        assert why == "| Why | - |"
        assert "it booted" not in terminal + page
        assert entry["why"] is None
    else:
        assert f"{name}: {note}" in terminal
        assert why == f"| Why | {note} |"
        assert f"<td>{html.escape(note)}</td>" in page
        assert entry["why"] == note
    # A set-up that booted has nothing to explain, whatever it was signed with.
    booted = matrix_report.Outcome(
        lines=["Exit status: EFI_SUCCESS"],
        note=matrix_report.refusal_note(setups.BY_NAME[name], signed_with, TEST_KEY),
        result=types.SimpleNamespace(lines=[], succeeded=True, refusal=None))
    assert booted.notes() == []
    assert "it booted" not in matrix_report.terminal_table([name], {name: booted}, 72)


def test_a_narrow_terminal_cuts_the_load_options_first():
    # The EDK2 shell's report, whose load options are the widest cell of its row.
    lines = TRANSCRIPTS.joinpath("edk2.txt").read_text().splitlines()
    outcomes = {"edk2": matrix_report.Outcome(
        lines=lines, result=types.SimpleNamespace(lines=[], succeeded=True, refusal=None))}
    wide = matrix_report.terminal_table(["edk2"], outcomes, 200).splitlines()
    assert wide[1].split("  ")[-1] == "EFI_SUCCESS", wide
    assert "fwreport.efi hello there" in wide[1], wide
    width = max(len(line) for line in wide) - 5
    narrow = matrix_report.terminal_table(["edk2"], outcomes, width).splitlines()
    assert all(len(line) <= width for line in narrow), narrow
    row = narrow[1]
    # The status and the values before the options stay whole; the options give way.
    assert row.split()[-1] == "EFI_SUCCESS", narrow
    assert row.split()[:4] == ["edk2", "2.7", "EDK", "II"], narrow
    shown = row.split("00010000")[1].split("EFI_SUCCESS")[0].split(None, 1)[1].rstrip()
    assert shown.endswith("\N{HORIZONTAL ELLIPSIS}"), narrow
    assert "fwreport.efi hello there".startswith(shown[:-1]) and len(shown) < 24, narrow
