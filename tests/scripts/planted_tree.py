"""The tree checks' tests run a check on a small tree of planted files in a temporary
folder: `run` writes the files (path below the root -> text) and gives the check's exit
status and what it wrote on standard error."""

import os
import subprocess
import sys
import tempfile


def run(script, files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        result = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
        return result.returncode, result.stderr
