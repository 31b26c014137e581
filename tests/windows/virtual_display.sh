# Sourced by the tests that need a window: starts a virtual X display, sets
# DISPLAY and stops the server on exit. Exits 77 (skipped) where none starts.
if ! command -v Xvfb >/dev/null; then
  echo "skipped: Xvfb is not installed (Debian: xvfb)"
  exit 77
fi
display=""
for n in $(seq 90 99); do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do
    [ -e /tmp/.X11-unix/X$n ] && break
    sleep 0.1
  done
  if [ -e /tmp/.X11-unix/X$n ]; then display=":$n"; break; fi
  kill "$xvfb" 2>/dev/null
done
if [ -z "$display" ]; then
  echo "skipped: no X server could be started"
  exit 77
fi
export DISPLAY=$display
