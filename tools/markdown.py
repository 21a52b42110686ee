"""Text in Markdown tables, shown as it is when the table is rendered."""


def escape(text):
    """`text` as a Markdown table cell: `&`, `<` and `>` as character references, so that
    `<none>` is not read as a tag, and `|` escaped, so that it does not end the cell."""
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("|", "\\|"))
