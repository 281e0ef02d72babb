"""What the tree checks share: the command line that names the repository root, and the
report of the problems found, one "path:line: what is wrong" a line on standard error and
their count last (check-deps.py, check-shared-folders.py); and the C++ source with its
comments and literals blanked out, for the checks that look for names in code
(check-shared-folders.py, check-thread-safety.py)."""

import os
import re
import sys


def main(argv, name, check):
    """Runs `check` (the repository root -> a list of problems) on the root the command
    line names, else on this repository, and reports; the exit status is 1 when there is
    any problem."""
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(os.path.abspath(root))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{name}: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


def code_only(text, keep_quotes=False):
    """`text` with its comments and the insides of its string and character literals
    blanked out (line breaks kept, so that line numbers stay). With `keep_quotes` a literal
    keeps its quotes, so that a call whose only argument is a literal still shows one."""
    out = []
    i, n = 0, len(text)

    def blank(part):
        out.append(re.sub(r"[^\n]", " ", part))

    def literal(part):
        if not keep_quotes:
            blank(part)
            return
        closed = len(part) >= 2 and part[-1] == part[0]
        out.append(part[0])
        blank(part[1:-1] if closed else part[1:])
        if closed:
            out.append(part[-1])

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(text[i:end])
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(text[i:end])
            i = end
        elif c == '"' and re.search(r"(?:\b|^)(?:u8|[uUL])?R$", text[max(0, i - 3):i]):
            # A raw string: R"delimiter( ... )delimiter".
            open_paren = text.find("(", i)
            delimiter = text[i + 1:open_paren] if open_paren >= 0 else ""
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if open_paren < 0 or end < 0 else end + len(delimiter) + 2
            literal(text[i:end])
            i = end
        elif c in "\"'":
            if c == "'" and re.search(r"\b[0-9][0-9A-Za-z_']*$", text[max(0, i - 64):i]):
                out.append(c)  # a digit separator (1'000)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            literal(text[i:end])
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)
