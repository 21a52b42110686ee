# SPDX-License-Identifier: MIT
"""fwreport is released under the MIT licence (the Expat text), and says so where people
look: LICENSE, the machine-readable debian/copyright, the README's last section, and an
SPDX-License-Identifier line at the top of every source file, as U-Boot, EDK2 and Linux
have them."""
import fnmatch
import re
import subprocess

import pytest

from delivery_setup import REPO

SPDX_LINE = "SPDX-License-Identifier: MIT"
# The lines an SPDX line may follow: a script's #! line, and a Python encoding line.
LINES_BEFORE = 2

# Files that carry no SPDX line, each kind with its reason.
NOT_SOURCE = [
    ("*.md", "the documents, read as Markdown renders them; the README's last section "
             "gives the licence"),
    ("LICENSE", "the licence itself"),
    ("debian/changelog", "dpkg reads every line of it, and its format has no comments"),
    ("debian/copyright", "says the licence in its own fields (License: Expat), in a "
                         "format that has no comments"),
    ("debian/README.Debian", "a document for the installed package's users"),
    ("debian/source/format", "dpkg-source reads its one line as the source format"),
    ("fwreport.efi.sha256", "sha256sum --check --strict reads it, and refuses any line but "
                            "a sum"),
    ("docs/screens/*.png", "pictures of a screen"),
    ("tests/boot/transcripts/*.txt", "the firmware's own output, compared line by line"),
    ("tests/boot/recordings/*.log", "serial output recorded from QEMU, replayed byte for "
                                    "byte"),
    ("tests/lava/recordings/*", "LAVA's own output, recorded and replayed"),
]


def tracked_files():
    done = subprocess.run(["git", "-C", REPO, "ls-files", "-z"], capture_output=True,
                          check=True)
    return sorted(name.decode() for name in done.stdout.split(b"\0") if name)


def excused(name):
    return any(fnmatch.fnmatchcase(name, pattern) for pattern, _ in NOT_SOURCE)


def test_every_source_file_starts_with_its_spdx_line():
    missing = []
    for name in tracked_files():
        if excused(name) or not (REPO / name).is_file():
            continue
        with open(REPO / name, "rb") as file:
            top = [file.readline() for _ in range(LINES_BEFORE + 1)]
        if not any(SPDX_LINE.encode() in line for line in top):
            missing.append(name)
    assert missing == []


@pytest.mark.parametrize("pattern", [pattern for pattern, _ in NOT_SOURCE])
def test_every_file_without_the_line_is_still_there(pattern):
    """An excuse for files that are gone would excuse the next file of that name."""
    assert any(fnmatch.fnmatchcase(name, pattern) for name in tracked_files())


def paragraphs(text):
    """The licence's words, paragraph by paragraph, blanks and line breaks as one."""
    return [" ".join(paragraph.split()) for paragraph in re.split(r"\n\s*\.?\s*\n", text)
            if paragraph.strip()]


def test_license_and_debian_copyright_give_the_same_expat_text():
    licence = (REPO / "LICENSE").read_text()
    assert "Copyright (c) 2026 the fwreport maintainers" in licence.splitlines()
    copyright = (REPO / "debian" / "copyright").read_text()
    # DEP-5: the Files paragraph names the licence, a stand-alone paragraph gives it.
    assert re.search(r"(?m)^Files: \*\nCopyright: 2026 the fwreport maintainers\n"
                     r"License: Expat$", copyright)
    stanza = copyright[copyright.index("\nLicense: Expat\n ") + len("\nLicense: Expat\n"):]
    text = "\n".join(line[1:] if line != " ." else "" for line in stanza.splitlines()
                     if line.startswith(" "))
    permission = licence[licence.index("Permission is hereby granted"):]
    assert paragraphs(text) == paragraphs(permission)
    assert len(paragraphs(permission)) == 3


def test_the_readme_ends_with_the_licence():
    readme = (REPO / "README.md").read_text()
    last = readme[readme.rindex("\n## "):]
    assert last.startswith("\n## Licence\n")
    assert "MIT" in last and "(LICENSE)" in last
