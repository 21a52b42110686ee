# SPDX-License-Identifier: MIT
"""What the matrix makes of its boots: each set-up's Outcome, whether it matches the
transcript its boot test expects, and the tables that show them side by side (for the
terminal, in Markdown and as an HTML page), and the same for programs, in JSON."""
import html
import json
import os
import pathlib
import textwrap
import urllib.parse

from fwtools.formats import markdown

# A row for each kind of report line: its name, the line's start, and whether the cell
# shows the rest of the line or only that the line is there.
ROWS = [("Greeting", "Hello, world!", False), ("UEFI revision", "Running on UEFI ", True),
        ("Firmware vendor", "Firmware vendor: ", True),
        ("Firmware revision", "Firmware revision: ", True),
        ("Device tree", "Have device tree", False), ("ACPI 2.0", "Have ACPI 2.0 table", False),
        ("SMBIOS", "Have SMBIOS table", False), ("Load options", "Load options: ", True),
        ("File path", "File path: ", True), ("Boot device", "Boot device: ", True)]
WORDS_ROW = "Firmware's words"
NOTE_ROW = "Why"
# The configuration tables' lines, as the terminal's table names them.
TABLE_NAMES = (("Have device tree", "DT"), ("Have ACPI 2.0 table", "ACPI"),
               ("Have SMBIOS table", "SMBIOS"))
ELLIPSIS = "\N{HORIZONTAL ELLIPSIS}"
# The narrowest a column of the terminal's table is cut to.
SHORTEST = 6


# Who signed the image the set-ups that check signatures booted, when it was given with
# --signed-image (make matrix signs it with KEY and CERT).
GIVEN_KEY = "the key given (--signed-image, as make matrix KEY=... CERT=... gives it)"


def refusal_note(setup, signed_with: "str | None", test_key: str) -> "str | None":
    """What a refusal of `setup` (a setups.SetUp) means, given who signed the image it
    booted (None: it booted the unsigned image) and the name of the firmware's test key,
    `test_key`; None where the firmware's words say it all."""
    check = setup.signature_check
    if check is None or (signed_with == test_key and check.test_key_boots):
        return None
    if signed_with is None:
        unsigned = "it booted the unsigned image (--unsigned)"
        if check.test_key_boots:
            return f"{unsigned}: this firmware boots only an image signed with {check.keys}"
        return (f"{unsigned}; signed with {test_key} it is refused too, since this firmware "
                f"holds only {check.keys}")
    return (f"it booted the image signed with {signed_with}, which this firmware refuses: "
            f"it holds only {check.keys}")


class Outcome:
    """One set-up's boot: its transcript (the image's lines and the status line), the
    boot's result, or the line that says why it failed; `picture`, the screen this boot
    left, if it saved one; `note`, what a refusal of this set-up means (refusal_note);
    `signed`, whether it booted the signed image; `problem`, why it fails the matrix
    (problem()), once judged."""

    def __init__(self, lines=None, result=None, failure=None, picture=None, note=None,
                 signed=False, problem=None):
        self.lines = lines
        self.result = result
        self.failure = failure
        self.picture = picture
        self.note = note
        self.signed = signed
        self.problem = problem

    def cell(self, start, shows_rest):
        found = [line[len(start):] if shows_rest else "yes"
                 for line in self.lines or [] if line.startswith(start)]
        return " ".join(found) if found else "-"

    def status(self):
        if self.lines is None:
            return "boot failed"
        return self.lines[-1].removeprefix("Exit status: ")

    def short_status(self):
        """The status's name without the explanation in brackets: "EFI_SUCCESS",
        "EFI_LOAD_ERROR or EFI_WARN_UNKNOWN_GLYPH", "Access Denied", "not reported"."""
        value, bracket, rest = self.status().partition(" (")
        if bracket and value.startswith("0x"):
            return rest.split(";")[0].split(")")[0]
        return value.split(";")[0]

    def words(self):
        """What the firmware (or shim) said instead of the report, for a set-up that
        was refused or failed: the lines that are not report lines, else the firmware's
        failure line; the failure itself for a boot that failed."""
        if self.failure is not None:
            return [self.failure]
        if self.result.succeeded:
            return []
        others = [line for line in self.result.lines
                  if not any(line.startswith(start) for _, start, _ in ROWS)]
        return others or ([self.result.refusal] if self.result.refusal else [])

    def notes(self):
        """The note, for a set-up whose firmware refused the image or that failed
        otherwise than by a failed boot; else nothing."""
        if self.note is None or self.failure is not None or self.result.succeeded:
            return []
        return [self.note]


def expected_transcript(folder, setup, signed):
    path = folder / (f"{setup.name}.signed.txt" if signed else f"{setup.name}.txt")
    return path.read_text(encoding="utf-8").splitlines() if path.is_file() else None


def full_rows(names, outcomes):
    """(row name, [cell of each set-up]) for every row of the full table."""
    rows = [(name, [outcomes[each].cell(start, shows_rest) for each in names])
            for name, start, shows_rest in ROWS]
    rows.append(("Exit status", [outcomes[each].status() for each in names]))
    rows.append((WORDS_ROW, [" / ".join(outcomes[each].words()) or "-" for each in names]))
    rows.append((NOTE_ROW, [" ".join(outcomes[each].notes()) or "-" for each in names]))
    return rows


def markdown_table(names, outcomes):
    def row(name, cells):
        return f"| {name} | " + " | ".join(markdown.cell(text) for text in cells) + " |"

    lines = ["| | " + " | ".join(f"`{name}`" for name in names) + " |",
             "|---" * (len(names) + 1) + "|"]
    lines += [row(name, cells) for name, cells in full_rows(names, outcomes)]
    return "\n".join(lines) + "\n"


def picture_source(picture, page):
    """The value of an <img src> on the page written to `page` that shows `picture`: a
    relative URL, each character of the path that a URL may not hold as it is
    percent-encoded (a folder named `shots "today" & <new> #2` stays one path)."""
    relative = os.path.relpath(pathlib.Path(picture).absolute(),
                               pathlib.Path(page).absolute().parent)
    return urllib.parse.quote(relative, safe="/")


def html_page(names, outcomes, page):
    """The full table as an HTML page, and below it the screen picture that each set-up's
    boot of this run saved (Outcome.picture), linked relative to where `page` is written.
    A picture an earlier run left is not this run's, and is not shown."""
    def cells(tag, texts):
        return "".join(f"<{tag}>{html.escape(text)}</{tag}>" for text in texts)

    parts = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
             "<title>fwreport on every firmware set-up</title>",
             "<style>table{border-collapse:collapse}td,th{border:1px solid #999;"
             "padding:2px 6px;vertical-align:top;text-align:left}"
             "figure{display:inline-block;margin:8px}img{max-width:640px}</style>",
             "</head>", "<body>", "<h1>fwreport on every firmware set-up</h1>", "<table>",
             "<tr><th></th>" + cells("th", names) + "</tr>"]
    parts += [f"<tr><th>{html.escape(name)}</th>" + cells("td", row) + "</tr>"
              for name, row in full_rows(names, outcomes)]
    parts.append("</table>")
    pictures = [(name, outcomes[name].picture) for name in names
                if outcomes[name].picture is not None]
    if pictures:
        parts.append("<h2>What a screen shows</h2>")
        for name, picture in pictures:
            parts.append(f'<figure><img src="{html.escape(picture_source(picture, page))}" '
                         f'alt="the screen of {html.escape(name)}"><figcaption>'
                         f"{html.escape(name)}</figcaption></figure>")
    parts += ["</body>", "</html>"]
    return "\n".join(parts) + "\n"


# The shape of the JSON document (json_document); a program reading it checks this first.
# It changes when a field is taken away or changes its meaning; new fields may be added
# without a change.
JSON_VERSION = 1
# The report's fields in the JSON document: (key, the line's start) for each line whose
# rest is the value; the configuration tables are flags under "tables".
JSON_FIELDS = [("uefi_revision", "Running on UEFI "), ("firmware_vendor", "Firmware vendor: "),
               ("firmware_revision", "Firmware revision: "), ("load_options", "Load options: "),
               ("file_path", "File path: "), ("boot_device", "Boot device: ")]
JSON_TABLES = [("device_tree", "Have device tree"), ("acpi_2_0", "Have ACPI 2.0 table"),
               ("smbios", "Have SMBIOS table")]


def json_report(outcome):
    """The report's fields as the image printed them (each the rest of its line, or None
    where the line is missing), or None when the image printed none of its lines."""
    starts = [start for _, start, _ in ROWS]
    if not any(line.startswith(tuple(starts)) for line in outcome.lines or []):
        return None

    def value(start, shows_rest):
        found = outcome.cell(start, shows_rest)
        return None if found == "-" else found

    # In the order of the report's lines.
    fields = [(key, value(start, True)) for key, start in JSON_FIELDS]
    return {"greeting": value("Hello, world!", False) == "yes", **dict(fields[:3]),
            "tables": {key: value(start, False) == "yes" for key, start in JSON_TABLES},
            **dict(fields[3:])}


def json_document(names, outcomes, document, signed_with):
    """The matrix for programs: a set-up's entry holds what its column of the tables
    holds, with the transcript, the status, whether it booted the signed image (signed,
    by `signed_with`) and the path of its screen picture relative to the folder of
    `document`, where the JSON is written."""
    folder = pathlib.Path(document).absolute().parent

    def entry(name):
        outcome = outcomes[name]
        picture = (None if outcome.picture is None
                   else os.path.relpath(pathlib.Path(outcome.picture).absolute(), folder))
        return {"name": name,
                "status": outcome.short_status(),
                "exit_status": outcome.status(),
                "succeeded": outcome.failure is None and bool(outcome.result.succeeded),
                "report": json_report(outcome),
                "firmware_words": outcome.words(),
                "why": " ".join(outcome.notes()) or None,
                "transcript": outcome.lines,
                "screen": picture,
                "signed": outcome.signed,
                "boot_failure": outcome.failure,
                "problem": outcome.problem}

    return {"version": JSON_VERSION, "signed_with": signed_with,
            "set_ups": [entry(name) for name in names]}


def json_text(names, outcomes, document, signed_with):
    return json.dumps(json_document(names, outcomes, document, signed_with), indent=2,
                      ensure_ascii=False) + "\n"


def elided(text, width):
    return text if len(text) <= width else text[:max(width - 1, 0)] + ELLIPSIS


def terminal_table(names, outcomes, width):
    """A row for each set-up with its key values, each row at most `width` characters
    (the widest columns cut first), then, for each set-up the firmware refused or that
    failed, the firmware's own words and what the refusal means (Outcome.notes),
    wrapped at `width`."""
    header = ["set-up", "UEFI", "vendor", "revision", "tables", "options", "status"]
    rows = []
    for name in names:
        outcome = outcomes[name]
        tables = ", ".join(short for line, short in TABLE_NAMES
                           if outcome.cell(line, False) == "yes")
        rows.append([name, outcome.cell("Running on UEFI ", True),
                     outcome.cell("Firmware vendor: ", True),
                     outcome.cell("Firmware revision: ", True), tables or "-",
                     outcome.cell("Load options: ", True), outcome.short_status()])
    widths = [max(len(row[column]) for row in [header] + rows) for column in range(len(header))]
    # The load options give way first, then the status, the vendor and the tables, none
    # below SHORTEST; the set-up's name is never cut.
    for column in (5, 6, 2, 4):
        excess = sum(widths) + 2 * (len(widths) - 1) - width
        if excess > 0:
            widths[column] = max(widths[column] - excess, min(widths[column], SHORTEST))
    lines = ["  ".join(elided(text, size).ljust(size) for text, size in zip(row, widths))
             .rstrip() for row in [header] + rows]
    for name in names:
        words = outcomes[name].words()
        if words:
            lines += textwrap.wrap(f"{name}: " + " / ".join(words), width=max(width, 20),
                                   subsequent_indent="  ", break_on_hyphens=False)
        for note in outcomes[name].notes():
            lines += textwrap.wrap(f"{name}: {note}", width=max(width, 20),
                                   subsequent_indent="  ", break_on_hyphens=False)
    return "\n".join(lines) + "\n"


def problem(outcome, expected):
    """Why this set-up fails the matrix, or None."""
    if outcome.failure is not None:
        return f"the boot failed: {outcome.failure}"
    if expected is None:
        return "no expected transcript to compare with"
    lines = outcome.lines
    if lines != expected:
        for number, (got, wanted) in enumerate(zip(lines + [""] * len(expected),
                                                   expected + [""] * len(lines)), 1):
            if got != wanted:
                return f"line {number} is {got!r}, its boot test expects {wanted!r}"
    return None
