"""Text put into a Markdown table cell so that it renders as itself.

A value such as `<none>` reads as an HTML tag and vanishes when the table is rendered,
`&lt;` as the character it names, `|` as the end of the cell, and `*` and a backquote as
emphasis and code. `cell` writes `&`, `<` and `>` as character references, which every
Markdown renderer shows as the character; a `|` as `\\|`, the table's own escape; `*` and
the backquote with a backslash; and a backslash that comes before punctuation (where it
would escape it) doubled. Any other backslash stays as it is (`\\EFI\\BOOT` reads as
written), and so does everything else.
"""
import re

_ESCAPED_BACKSLASH = re.compile(r"\\(?=[!-/:-@\[-`{-~])")
_REPLACEMENTS = {"&": "&amp;", "<": "&lt;", ">": "&gt;", "|": "\\|", "*": "\\*", "`": "\\`"}
_SPECIAL = re.compile("[" + re.escape("".join(_REPLACEMENTS)) + "]")


def cell(text):
    """`text` written for a Markdown table cell, rendering exactly as `text`. Line
    breaks cannot be in a cell; the caller passes one line."""
    text = _ESCAPED_BACKSLASH.sub(r"\\\\", text)
    return _SPECIAL.sub(lambda match: _REPLACEMENTS[match.group()], text)
