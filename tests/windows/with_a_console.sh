#!/usr/bin/env bash
# Runs the Windows layer's tests that need a real console window (wine makes
# one only where there is a display). Exit 77 (skipped) where none starts.
set -u
tests=${1:?usage: with_a_console.sh path/to/windows_platform_tests.exe}
command -v wine >/dev/null || { echo "skipped: wine is not installed"; exit 77; }
export WINEDEBUG=-all
source "$(dirname "$0")/virtual_display.sh"
trap 'kill "$xvfb" 2>/dev/null' EXIT
wine "$tests" --gtest_filter='WindowsConsole.*'
