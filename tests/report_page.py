"""Reading the results literal of an exported report page back into Python (shared by the report tests)."""
import json
import re

_ESCAPES = {"\\": "\\", "'": "'", "n": "\n", "r": "\r", "t": "\t"}


def js_literal_to_json(text):
    """The page's array literal (texts in single quotes with backslash escapes) as JSON text."""
    out, i = [], 0
    while i < len(text):
        ch = text[i]
        if ch != "'":
            out.append(ch)
            i += 1
            continue
        value, i = [], i + 1
        while text[i] != "'":
            if text[i] == "\\":
                kind = text[i + 1]
                if kind in _ESCAPES:
                    value.append(_ESCAPES[kind])
                    i += 2
                elif kind == "x":
                    value.append(chr(int(text[i + 2:i + 4], 16)))
                    i += 4
                elif kind == "u":
                    value.append(chr(int(text[i + 2:i + 6], 16)))
                    i += 6
                else:
                    raise ValueError("unexpected escape \\%s" % kind)
            else:
                assert text[i] not in "\n\r<", "unescaped %r in a text literal" % text[i]
                value.append(text[i])
                i += 1
        out.append(json.dumps("".join(value)))
        i += 1
    return "".join(out)


def page_entries(page):
    """The list of result entries that the page embeds."""
    match = re.search(r"\nvar results = (.*?);\nfor \(", page, re.S)
    assert match, "no results literal in the page"
    return json.loads(js_literal_to_json(match.group(1)))


def strict(text):
    """Parse JSON as a browser does: NaN and Infinity are errors."""
    def refuse(token):
        raise ValueError("not JSON: %s" % token)

    return json.loads(text, parse_constant=refuse)
