# SPDX-License-Identifier: MIT
"""Text put into a Markdown table cell so that it renders as itself.

A value such as `<none>` reads as an HTML tag and vanishes when the table is rendered,
`&lt;` as the character it names, `|` as the end of the cell; `*`, `_` and `~` make
emphasis and strikethrough, a backquote code, `[ok](x)` a link and `![p](x)` an image,
and GitHub's renderer links a bare `http://...` or `www....` of its own accord. `cell`
writes `&`, `<` and `>` as character references, which every Markdown renderer shows as
the character; a `|` as `\\|`, the table's own escape; `*`, `~`, `[`, `]` and the
backquote with a backslash, and so `_` too, unless it stands between two letters or
digits, where it cannot make emphasis (`EFI_SUCCESS` stays as it is); the `:` of `://`
and the `.` of `www.` with a backslash, which keeps them from starting a link; a
backslash that comes before punctuation (where it would escape it) doubled; and blanks
at either end, which the table would trim, as character references. Any other backslash
stays as it is (`\\EFI\\BOOT` reads as written), and so does everything else.

An e-mail address (`a@b.org`) is the one text no escape keeps GitHub's renderer from
linking: it renders as the same characters, as a link. A NUL, which no HTML page holds,
renders as U+FFFD, as CommonMark says.
"""
import re

_ESCAPED_BACKSLASH = re.compile(r"\\(?=[!-/:-@\[-`{-~])")
_REPLACEMENTS = {"&": "&amp;", "<": "&lt;", ">": "&gt;", "|": "\\|", "*": "\\*", "`": "\\`",
                 "~": "\\~", "[": "\\[", "]": "\\]"}
# A link the renderer makes of a bare URL starts at a scheme's "://" or at "www.".
_LINK_START = re.compile(r":(?=//)|(?<=www)\.", re.IGNORECASE)
# What the table trims from either end of a cell.
_BLANKS = " \t\v\f"


def _underscore(text, index):
    """`_` at `index`, escaped unless a letter or digit stands on each side of it."""
    inside = (0 < index < len(text) - 1 and text[index - 1].isalnum()
              and text[index + 1].isalnum())
    return "_" if inside else "\\_"


def cell(text: str) -> str:
    """`text` written for a Markdown table cell, rendering exactly as `text`. Line
    breaks cannot be in a cell; the caller passes one line."""
    kept = text.strip(_BLANKS)
    start = len(text) - len(text.lstrip(_BLANKS)) if kept else len(text)
    end = start + len(kept)
    parts = []
    for index, character in enumerate(text):
        if not start <= index < end:
            parts.append(f"&#{ord(character)};")
        elif character == "\\" and (_ESCAPED_BACKSLASH.match(text, index)
                                    or index + 1 == end < len(text)):
            # Before punctuation, or before a blank written as a reference ("&#32;").
            parts.append("\\\\")
        elif character == "_":
            parts.append(_underscore(text, index))
        elif _LINK_START.match(text, index):
            parts.append("\\" + character)
        else:
            parts.append(_REPLACEMENTS.get(character, character))
    return "".join(parts)
