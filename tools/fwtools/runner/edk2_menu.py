# SPDX-License-Identifier: MIT
"""Making EDK2 answer on its console with something no image can print: proof that the
firmware, not the image it started, holds the console again.

An image writes to the same console as the firmware, so any line of the boot manager's
("BdsDxe: failed to start ...", "BdsDxe: loading Boot0000 "UiApp" ...") may be the
image's own text. Only an answer to what the runner types, made afresh for each run,
cannot be: `confirm` drives the firmware from wherever the boot manager went after the
image until it answers, reacting at each screen to what is drawn on it:

- the shell (where a failure leads): Esc at its startup.nsh countdown (which skips any
  startup.nsh, such as the boot entry's, which would write the entry again and reset),
  then `echo MARKER` at its prompt; the answer is the line MARKER of its own;
- the setup menu, UiApp (where EFI_SUCCESS leads, and under Secure Boot a failure too,
  once the firmware has refused its own shell): Boot Maintenance Manager, then its
  "Auto Boot Time-out" field; the runner enters a fresh four-digit number there, and
  the answer is the page drawn again with that number as the field's value, ROUNDS
  times;
- "Press any key to enter the Boot Manager Menu." (after the firmware refused its shell
  and found nothing else to boot): a letter; shim's ERROR box (shim started again by the
  firmware's own recovery): its key.
- with `cancel_pxe` (a board with a network card), the PXE boot over IPv6, where a failed
  PXE boot over IPv4 leads, before a minute of waiting for an offer that never comes:
  Ctrl-C, which its driver answers at once with "PXE-E21: Remote boot cancelled.". That
  answer, printed after the key was sent, ends the walk, so that a failed network boot
  costs seconds, not the minutes of the network options after it. It is a fixed text,
  not one made for the run: an image that printed the boot manager's lines and then,
  after the key, that answer would pass them off; the runner's own images never print
  it.

UiApp draws each page with cursor moves and colours, never a line end: entries in black
on grey, the highlighted one in white on black, the help text in a column of its own,
past whose last row it moves the cursor when it has drawn the page (PAGE_DRAWN), also
after each key that moves the highlight. A Screen replays those bytes onto a grid of
cells, so that the runner reads the page's title and highlighted entry as a person reads
them. A key is sent only once the page it acts on has been drawn to its end, and only
once the runner's key before has changed the page (the letter given to the boot
manager's "Press any key", which the menu may read too, draws the page again
unchanged); keys sent so were never seen lost, on 30 boots at once on 15 cores. If what
looked like a page or the shell was the image's text, its keys are lost or reach the
image: the runner reacts again at each later page, countdown and prompt.
"""
import dataclasses
import re
import secrets
import time

from . import boot

UP = b"\x1b[A"
DOWN = b"\x1b[B"
ENTER = b"\r"
ESC = b"\x1b"
ANY_KEY = b"x"

# Four-digit numbers (1000 to 9999, 13 bits each) entered in a row: as many as a 64-bit
# marker is worth.
ROUNDS = 5
FRONT_PAGE_ENTRY = "Boot Maintenance Manager"
FIELD = "Auto Boot Time-out"
MAINTENANCE_TITLE = "Boot Maintenance Manager"

# The cursor moved past the last row of the help column (from column 58), drawn last:
# row 44 on a serial console alone, 19 with a screen beside it (80x25).
PAGE_DRAWN = rb"\x1b\[(?P<help_row>\d+);58H[^\x1b]*\x1b\[(?P=help_row);80H"
# The startup.nsh countdown (its words before are drawn with colours).
_COUNTDOWN = rb"or any other key to continue\."
_PROMPT = rb"Shell> "
_PRESS_ANY_KEY = rb"Press any key to enter the Boot Manager Menu\."
_SHIM_BOX_BUTTON = rb"\| OK \|"
_PXE6_START = rb">>Start PXE over IPv6"
_PXE_CANCELLED = rb"PXE-E21: Remote boot cancelled\."
CTRL_C = b"\x03"
# An empty numeric field, as UiApp draws it once Enter opened it: "[     ]".
_OPEN_FIELD = rb"\x1b\[(?P<row>\d+);(?P<column>\d+)H\[ +\]"

_SEQUENCE = re.compile(
    rb"\x1b\[([0-9;=?]*)([ -/]*[@-~])|\x1b[@-Z\\-_0-9]|[\r\n\b]|[^\x1b\r\n\b]+")
# White text on black, as UiApp draws the highlighted entry (SGR 37 and 40).
_HIGHLIGHT = (37, 40)
# The columns of an entry's label, left of its value (from column 31) and of the help.
_LABEL = slice(3, 30)
_ENTRIES = slice(0, 57)


@dataclasses.dataclass
class Screen:
    """The cells of the firmware's 80-column terminal, each a character and whether it
    was drawn highlighted, as the console's bytes (fed in order) leave them."""
    rows: int = 60
    columns: int = 80
    row: int = 0
    column: int = 0
    colours: tuple = (None, None)
    cells: list = dataclasses.field(default_factory=list)

    def __post_init__(self):
        if not self.cells:
            self.clear()

    def clear(self) -> None:
        self.cells = [[(" ", False)] * self.columns for _ in range(self.rows)]

    def feed(self, data: bytes) -> None:
        for match in _SEQUENCE.finditer(data):
            token = match.group()
            if match.group(2) is not None:
                self._control(match.group(1), match.group(2))
            elif token == b"\r":
                self.column = 0
            elif token == b"\n":
                self.row = min(self.row + 1, self.rows - 1)
            elif token == b"\b":
                self.column = max(self.column - 1, 0)
            elif not token.startswith(b"\x1b"):
                self._text(token.decode("utf-8", "replace"))

    def _control(self, parameters, final):
        if final == b"H":
            row, _, column = parameters.decode().partition(";")
            self.row = min(max(int(row or 1) - 1, 0), self.rows - 1)
            self.column = min(max(int(column or 1) - 1, 0), self.columns - 1)
        elif final == b"J" and parameters == b"2":
            self.clear()
        elif final == b"m":
            foreground, background = self.colours
            for code in (int(part) for part in parameters.split(b";") if part.isdigit()):
                if code == 0:
                    foreground = background = None
                elif 30 <= code <= 37:
                    foreground = code
                elif 40 <= code <= 47:
                    background = code
            self.colours = (foreground, background)

    def _text(self, text):
        highlighted = self.colours == _HIGHLIGHT
        for character in text:
            if self.column < self.columns:
                self.cells[self.row][self.column] = (character, highlighted)
            self.column += 1

    def line(self, row: int) -> str:
        return "".join(character for character, _ in self.cells[row]).rstrip()

    def text(self) -> str:
        return "\n".join(self.line(row) for row in range(self.rows)).rstrip("\n")

    def highlighted_row(self) -> int | None:
        """The first row with highlighted text among the entries (left of the help)."""
        for number, row in enumerate(self.cells):
            if any(lit and character != " " for character, lit in row[_ENTRIES]):
                return number
        return None

    def label(self, row: int) -> str:
        return "".join(character for character, _ in self.cells[row][_LABEL]).strip()

    def value(self, row: int) -> str:
        """The highlighted text of `row` right of the label: a field's value."""
        cells = self.cells[row][_LABEL.stop:_ENTRIES.stop]
        return "".join(character for character, lit in cells if lit).strip()

    def title(self) -> str:
        """The title in the box at the top of a page, or "" (the front page has none)."""
        line = self.line(1)
        return line.strip("| ") if line.startswith("|") else ""

    def entry_row(self, label: str) -> int | None:
        for number in range(self.rows):
            if self.label(number) == label:
                return number
        return None


def page_key(screen: Screen) -> tuple[bytes, bool]:
    """The key that takes UiApp, showing `screen`, one step towards the Auto Boot
    Time-out field, and whether it opens the field: from the front page to the Boot
    Maintenance Manager, there to the field; Esc on any other page."""
    title = screen.title()
    if title == MAINTENANCE_TITLE:
        wanted = FIELD
    elif title == "" and screen.entry_row(FRONT_PAGE_ENTRY) is not None:
        wanted = FRONT_PAGE_ENTRY
    else:
        return ESC, False
    target, current = screen.entry_row(wanted), screen.highlighted_row()
    if target is None or current is None:
        return ESC, False
    if current == target:
        return ENTER, wanted == FIELD
    return (DOWN if current < target else UP), False


@dataclasses.dataclass
class Answer:
    """Where the firmware's answer began in the console output (`position`), what gave
    it (`by`), and the seconds from the start of `confirm` until it came."""
    position: int
    by: str
    seconds: float


def confirm(reader: boot.LineReader, *, shim_box_settle: float | None = None,
            screen_shown=None, cancel_pxe: bool = False) -> Answer:
    """Drives EDK2, from the console position of `reader` on, until it answers as only
    the firmware can (see the module's text). `screen_shown()` is called where the
    screen shows the firmware's own page after the image, before a key changes it:
    at each new front page and shell prompt. With `shim_box_settle`, shim's box is
    answered that many seconds after its button is drawn. Raises qemu.QemuError (a
    timeout) if no answer comes within the boot's time."""
    process = reader.process
    started = time.monotonic()
    marker = boot.new_marker()
    echoed = re.escape(marker.encode())
    numbers = []
    while len(numbers) < ROUNDS:
        # Each differs from the one before, so that the page shows a change for each.
        number = str(1000 + secrets.randbelow(9000))
        if not numbers or number != numbers[-1]:
            numbers.append(number)
    screen = Screen()
    fed = process.position
    proven = 0
    field = None      # (row, column) of the open field
    typed = ""        # the digits of numbers[proven] typed into it so far
    committed = False  # Enter has closed the field on numbers[proven]
    sent_at = None    # what the page showed when the runner's last key was sent
    cancelled = None  # where the console ended when Ctrl-C was sent to PXE over IPv6
    while True:
        choices = [rb"(?P<answer>\n%s\r\n)" % echoed, rb"(?P<countdown>%s)" % _COUNTDOWN,
                   rb"(?P<prompt>%s)" % _PROMPT, rb"(?P<any_key>%s)" % _PRESS_ANY_KEY,
                   rb"(?P<page>%s)" % PAGE_DRAWN]
        if shim_box_settle is not None:
            choices.append(rb"(?P<box>%s)" % _SHIM_BOX_BUTTON)
        if cancel_pxe:
            choices.append(rb"(?P<pxe>%s)" % _PXE6_START)
        if cancelled is not None:
            choices.append(rb"(?P<cancelled>%s)" % _PXE_CANCELLED)
        if field is None and typed == "" and not committed and proven < ROUNDS:
            choices.append(rb"(?P<field>%s)" % _OPEN_FIELD)
        if field is not None:
            row, column = field
            # The digit just typed, drawn in its cell of the field.
            choices.append(rb"(?P<digit>\x1b\[%d;%dH%s)" % (
                row + 1, column + 1 + len(typed), typed[-1].encode()))
        match = reader.wait_for(re.compile(b"|".join(choices)),
                                "before the firmware answered on its console after the image")
        screen.feed(process.output[fed:match.end()])
        fed = match.end()
        kind = match.lastgroup
        if kind == "answer":
            return Answer(match.start(), "the shell's echo", time.monotonic() - started)
        if kind == "cancelled":
            if match.start() >= cancelled:
                return Answer(match.start(), "the PXE driver's cancel",
                              time.monotonic() - started)
        elif kind == "pxe":
            cancelled = len(process.output)
            process.send(CTRL_C)
        elif kind == "countdown":
            process.send(ESC)
        elif kind == "prompt":
            if screen_shown:
                screen_shown()
            process.send(b"echo " + marker.encode() + ENTER)
        elif kind == "any_key":
            # The boot manager only waits for the key: the setup menu it starts may read
            # it too (seen under load: Enter opened its language list, Down moved its
            # highlight a step beyond the runner's). A letter there only draws the help
            # again, a page drawn with nothing changed, which the walk lets pass.
            process.send(ANY_KEY)
        elif kind == "box":
            time.sleep(shim_box_settle)
            process.send(ENTER)
        elif kind == "field":
            field = (int(match["row"]) - 1, int(match["column"]) - 1)
            typed = numbers[proven][0]
            process.send(typed.encode())
        elif kind == "digit":
            if len(typed) == len(numbers[proven]):
                field, typed, committed = None, "", True
                process.send(ENTER)
            else:
                typed += numbers[proven][len(typed)]
                process.send(typed[-1].encode())
        elif kind == "page":
            row = screen.highlighted_row()
            state = (screen.title(), row, None if row is None else screen.value(row))
            if state == sent_at:
                continue  # drawn again by no key of the runner's: its own is yet to act
            if committed and row is not None and screen.title() == MAINTENANCE_TITLE \
                    and screen.label(row) == FIELD:
                if screen.value(row) == f"[{numbers[proven]}]":
                    proven += 1
                    if proven == ROUNDS:
                        return Answer(match.start(), f"the setup menu's {FIELD} field",
                                      time.monotonic() - started)
            committed = False
            field, typed = None, ""
            if screen_shown and screen.title() == "" and row is not None \
                    and screen.label(row) == "Select Language":
                screen_shown()
            key, _ = page_key(screen)
            process.send(key)
            sent_at = state
