"""Report names that two files of one unity source both define at namespace scope, at least
one of them file-local (an anonymous namespace or `static`): compiled together, the two
would overload or collide.  The folder's headers count as files of every unity source.  Reads the unity sources that each module in parts lists in its
folder's unity.cmake.  Usage: python tools/unity_names.py [repo]; exit status 1 on a clash."""
import pathlib
import re
import sys

KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "alignof", "operator",
            "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "noexcept", "throw"}


def strip_code(text):
    """The text without comments, string and character literals, or preprocessor lines."""
    text = re.sub(r'R"(\w*)\((?:.|\n)*?\)\1"', '""', text)
    text = re.sub(r'//[^\n]*|/\*(?:.|\n)*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                  lambda m: " " if m.group(0)[0] == "/" else '""', text)
    return re.sub(r"^[ \t]*#[^\n]*", "", text, flags=re.M)


def declared_name(head):
    """The name a declaration head (the text before its `{` or `;`) introduces, or None."""
    head = re.sub(r"\[\[.*?\]\]", "", head)   # attributes
    head = re.sub(r"\btemplate\s*<[^{};]*?>\s*(?=[A-Za-z_])", "", head.strip())
    m = re.match(r"(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)", head)
    if m:
        return m.group(1)
    m = re.match(r"using\s+(\w+)\s*=", head)
    if m:
        return m.group(1)
    if head.startswith(("using ", "namespace ", "static_assert", "extern \"")):
        return None
    depth, cut = 0, len(head)
    for i, ch in enumerate(head):   # the first top-level '(' or '=' ends the name
        if ch in "(=[" and depth == 0:
            cut = i
            break
        depth += ch in "<" and 1 or ch in ">" and -1 or 0
    names = [n for n in re.findall(r"[A-Za-z_]\w*", head[:cut]) if n not in KEYWORDS]
    return names[-1] if names else None


def namespace_names(path):
    """{name: local} of what the file defines at namespace scope (local: file-local)."""
    code = strip_code(path.read_text(encoding="utf-8"))
    found, stack, head = {}, [], ""   # stack: "anon", "ns" or "block" per open brace
    for ch in code:
        at_scope = all(kind != "block" for kind in stack)
        if ch == "{":
            if at_scope:
                m = re.fullmatch(r"\s*(?:inline\s+)?namespace\s*([\w:]*)\s*", head)
                if m:
                    stack.append("ns" if m.group(1) else "anon")
                    head = ""
                    continue
                if not re.fullmatch(r'\s*extern\s*""\s*', head):
                    name = declared_name(head)
                    if name:
                        local = "anon" in stack or re.match(r"\s*static\b", head) is not None
                        found[name] = found.get(name, False) or local
            stack.append("block")
            head = ""
        elif ch == "}":
            if stack:
                stack.pop()
            head = ""
        elif ch == ";":
            if at_scope and "(" in head and "=" not in head.split("(")[0]:
                pass   # a function declared, defined elsewhere
            elif at_scope:
                name = declared_name(head)
                if name:
                    local = "anon" in stack or re.match(r"\s*static\b", head) is not None
                    found[name] = found.get(name, False) or local
            head = ""
        elif at_scope:
            head += ch
    return found


def unity_sources(folder):
    """The lists of files of each velkor_unity_source(...) in folder/unity.cmake."""
    text = (folder / "unity.cmake").read_text(encoding="utf-8")
    text = re.sub(r"#[^\n]*", "", text)
    return [[folder / f for f in args.split()] for args in re.findall(r"velkor_unity_source\(([^)]*)\)", text)]


def main(repo):
    src = (pathlib.Path(repo) / "src").resolve()
    clashes = 0
    for module in sorted(src.rglob("*.cpp")):
        folder = module.with_suffix("")
        if not folder.is_dir() or (folder / "__init__.py").exists():
            continue
        headers = sorted(folder.glob("*.h"))   # shared by every unity source of the module
        for files in unity_sources(folder):
            seen = {}
            for f in headers + files:
                for name, local in namespace_names(f.resolve()).items():
                    seen.setdefault(name, []).append((f.resolve().relative_to(src), local))
            for name, where in sorted(seen.items()):
                if len(where) > 1 and any(local for _, local in where):
                    clashes += 1
                    print(f"{name}: " + ", ".join(str(p) for p, _ in where))
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
