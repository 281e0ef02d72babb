"""What the tree checks run before the build (check-deps.py, check-shared-folders.py)
share: the command line that names the repository root, and the report of the problems
found, one "path:line: what is wrong" a line on standard error and their count last."""

import os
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
