#!/usr/bin/env bash
# The window's placement under a real window manager. On a virtual X display
# (Xvfb) run by openbox, whose margins leave a work area smaller than the
# screen on three sides, the window opens a document and must then cover the
# work area exactly with its frame: the title bar inside the top edge, the
# status bar inside the bottom edge, and not maximized.
#
#   WindowPlacementTest.sh PAGORA FILE.pdf
#
# Starts and stops its own Xvfb (on a free display) and openbox. Exits 77,
# which CTest counts as skipped, when one of the X tools is missing. Every
# wait is bounded; the whole test takes well under a minute.
set -euo pipefail

pagora="$1"
pdf="$2"

# The screen is 1280 x 800; the margins make the work area 40, 30, 1240 x 760.
source "$(dirname "${BASH_SOURCE[0]}")/XSession.sh" openbox xdotool xprop xwininfo

cat >"$scratch/rc.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>30</top><bottom>10</bottom><left>40</left><right>0</right></margins>
</openbox_config>
EOF
openbox --config-file "$scratch/rc.xml" >"$scratch/openbox.log" 2>&1 &
pids+=($!)
expected="40 30 1240 760"
work_area() { xprop -root _NET_WORKAREA 2>/dev/null | sed -n 's/.*= \([0-9]*\), \([0-9]*\), \([0-9]*\), \([0-9]*\).*/\1 \2 \3 \4/p'; }
has_work_area() { [ "$(work_area)" = "$expected" ]; }
retry 20 has_work_area || { echo "openbox did not set the work area: '$(work_area)'"; cat "$scratch/openbox.log"; exit 1; }

mkdir -m 700 "$scratch/runtime" "$scratch/config"
XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" QT_QPA_PLATFORM=xcb \
    PAGORA_OPEN_FILE="$pdf" "$pagora" >"$scratch/pagora.log" 2>&1 &
pids+=($!)

# The main window's caption names the program's version.
window=""
find_window() { window="$(xdotool search --onlyvisible --name 'ver:1\.54' 2>/dev/null | head -n 1)"; [ -n "$window" ]; }
retry 60 find_window || { echo "no window appeared:"; cat "$scratch/pagora.log"; exit 1; }

# The frame: the client area's place and size and the widths openbox gives
# the frame (_NET_FRAME_EXTENTS: left, right, top, bottom).
frame=""
measure() {
    local info extents x y w h l r t b
    info="$(xwininfo -id "$window")" || return 1
    x="$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")"
    y="$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")"
    w="$(sed -n 's/^ *Width: *//p' <<<"$info")"
    h="$(sed -n 's/^ *Height: *//p' <<<"$info")"
    extents="$(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ',')"
    [ -n "$extents" ] || return 1
    read -r l r t b <<<"$extents"
    frame="$((x - l)) $((y - t)) $((w + l + r)) $((h + t + b))"
}
covers() { measure && [ "$frame" = "$expected" ]; }
# The window places itself one timer tick after it is shown, and again once
# the frame is known.
if ! retry 30 covers; then
    echo "FAILED: the frame is at '$frame' (x y width height), the work area at '$expected'"
    exit 1
fi
if xprop -id "$window" _NET_WM_STATE | grep -q MAXIMIZED; then
    echo "FAILED: the window is maximized"
    exit 1
fi
# Still there a moment later: nothing moves it afterwards.
sleep 1
if ! covers; then
    echo "FAILED: the frame moved to '$frame' after covering the work area"
    exit 1
fi
echo "the frame covers the work area: $frame"
