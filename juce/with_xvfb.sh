#!/usr/bin/env bash
# with_xvfb.sh COMMAND [ARGS...]: runs COMMAND with DISPLAY set to a private
# Xvfb server (1280x800, 24 bits), then stops the server and exits with
# COMMAND's status. Xvfb chooses a free display number itself (-displayfd),
# so any number of these may run at once.
set -u

work=$(mktemp -d "${TMPDIR:-/tmp}/norix-xvfb.XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# setpriv: the server gets SIGTERM when this script ends, also when it is killed.
setpriv --pdeathsig TERM Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!

# Xvfb writes the number once it accepts connections; give it up to 10 s.
for _ in $(seq 1 200); do
  if [ -s "$work/display" ]; then break; fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "with_xvfb: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$(head -n 1 "$work/display")"

# JUCE looks up the window-manager atoms without creating them and, on a
# server where no window manager ever ran, sets properties named by atom 0
# (BadAtom, and the program dies) as soon as it opens a window without a
# title bar, such as a popup menu. Naming the atoms once in a root property
# creates them as any window manager would; -noreset keeps them for the
# server's life.
for atom in WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW WM_CHANGE_STATE WM_STATE _NET_WM_PING \
  _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_COMBO _NET_WM_STATE \
  _NET_WM_STATE_HIDDEN _NET_WM_STATE_SKIP_TASKBAR _NET_WM_STATE_ABOVE _MOTIF_WM_HINTS; do
  xprop -root -f NORIX_WM_ATOM 32a -set NORIX_WM_ATOM "$atom"
done
xprop -root -remove NORIX_WM_ATOM

"$@"
