#!/usr/bin/env bash
# One smoke test of the real key path on Windows: the game in a wine console
# window under a virtual X display, driven by real key events, from the level
# screen to the exit status. Exit 77 (skipped) where no X server can start.
set -u
game=${1:?usage: smoke_wineconsole.sh path/to/quorvel.exe}
for tool in xdotool wineconsole; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (Debian: xdotool, wine)"
    exit 77
  fi
done
export WINEDEBUG=-all
source "$(dirname "$0")/virtual_display.sh"
game_pid=""
cleanup() {
  [ -n "$game_pid" ] && kill "$game_pid" 2>/dev/null
  kill "$xvfb" 2>/dev/null
}
trap cleanup EXIT

wineconsole "$game" &
game_pid=$!
window=$(timeout 60 xdotool search --sync --name 'quorvel' | head -n 1)
if [ -z "$window" ]; then
  echo "FAIL: the console window never appeared"
  exit 1
fi
sleep 1
# No window manager: a click gives the console window the keyboard focus.
xdotool windowfocus --sync "$window" mousemove --window "$window" 50 50 click 1
press() {
  xdotool keydown "$1"
  sleep 0.15
  xdotool keyup "$1"
  sleep 0.25
}
press Right  # level 1
press space  # start
press Right  # cursor to the middle of the top row
press space  # invert a cross
press Return # typed ahead in play: must not answer the end prompt
press Escape # abandon: the end prompt waits
sleep 1
if ! kill -0 "$game_pid" 2>/dev/null; then
  echo "FAIL: the game ended before Enter"
  exit 1
fi
press Return
for _ in $(seq 100); do
  kill -0 "$game_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$game_pid" 2>/dev/null; then
  echo "FAIL: the game still runs after Escape and Enter: the keys never reached it"
  exit 1
fi
wait "$game_pid"
status=$?
game_pid=""
echo "exit status $status"
[ "$status" -eq 0 ]
