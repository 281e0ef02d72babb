#!/usr/bin/env bash
# Rewrites the reference images of the screen tests (tests/ui/reference/*.png) from the
# current renders. Run it after a change of fonts, themes or drawing that is meant to
# change the look, and review the images before committing them.
# Usage: tools/assets/update_ui_references.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-${VELL_TEST_BUILD_DIR:-$root/build/test}}"
cmake --build "$build" --target ui_tests launcher_tests
VELL_UPDATE_UI_REFERENCES=1 VELL_UI_HEADLESS=1 "$build/tests/ui/ui_tests" \
  --gtest_filter='*.RendersMatchTheirReferences'
# The error screens as the launcher's UI loop shows its failures.
VELL_UPDATE_UI_REFERENCES=1 VELL_UI_HEADLESS=1 "$build/tests/launcher/launcher_tests" \
  --gtest_filter='UxLoopTest.TheLauncherErrorCodesShowTheirScreens'
git -C "$root" status --short tests/ui/reference
