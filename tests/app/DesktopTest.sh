#!/usr/bin/env bash
# The window as a desktop user meets it, under a real window manager with
# real key events: a file named on the command line opens; End in the viewer
# turns to the last page (the screen changes); a second start hands its file
# to the running window and ends with 0 (the caption names the new file);
# Ctrl+Q ends the program. Screenshots of the screen are compared by size
# and content.
#
#   DesktopTest.sh PAGORA FILE.pdf
#
# Starts and stops its own Xvfb (on a free display) and openbox. Exits 77,
# which CTest counts as skipped, when one of the X tools is missing. Every
# wait is bounded.
set -euo pipefail

pagora="$(realpath "$1")"
pdf="$(realpath "$2")"

source "$(dirname "${BASH_SOURCE[0]}")/XSession.sh" openbox xdotool xprop import compare convert identify
openbox >"$scratch/openbox.log" 2>&1 &
pids+=($!)
has_wm() { xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 && xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window; }
retry 20 has_wm || { echo "openbox did not start"; cat "$scratch/openbox.log"; exit 1; }

mkdir -m 700 "$scratch/runtime" "$scratch/config" "$scratch/elsewhere"
cp "$pdf" "$scratch/elsewhere/second.pdf"
export XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" QT_QPA_PLATFORM=xcb
"$pagora" "$pdf" >"$scratch/pagora.log" 2>&1 &
first=$!
pids+=($first)

window=""
titled() { window="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)"; [ -n "$window" ]; }
name="$(basename "$pdf")"
retry 60 titled "ver:1\.54 .*${name//./\\.}" || { echo "FAILED: the file argument did not open"; cat "$scratch/pagora.log"; exit 1; }

# shot N: the screen as a PNG; "size" and "spread" of the grey values.
shot() { import -window root "$scratch/$1.png"; }
spread() { convert "$scratch/$1.png" -colorspace gray -format '%[fx:standard_deviation]' info:; }
differ() { [ "$(compare -metric AE "$scratch/$1.png" "$scratch/$2.png" null: 2>&1 || true)" != "0" ]; }

sleep 1 # the first page is drawn
shot first
[ "$(identify -format '%wx%h' "$scratch/first.png")" = "1280x800" ] || { echo "FAILED: screenshot size"; exit 1; }
python3 -c "import sys; sys.exit(0 if float('$(spread first)') > 0.02 else 1)" ||
    { echo "FAILED: the screen is blank after the open"; exit 1; }

# End in the viewer shows the last page: the screen changes.
# Keys go to the focused window, as a keyboard's do (XTEST).
focus() { xdotool windowactivate --sync "$window" >/dev/null 2>&1 || xdotool windowfocus --sync "$window"; }
focus
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --window "$window" $((WIDTH * 2 / 3)) $((HEIGHT / 2)) click 1
xdotool key End
turned() { shot last && differ first last; }
retry 10 turned || { echo "FAILED: End did not turn to the last page"; exit 1; }

# A second start, from another folder, hands its file over and ends with 0.
(cd "$scratch/elsewhere" && "$pagora" second.pdf) || { echo "FAILED: the second start ended with $?"; exit 1; }
retry 30 titled "ver:1\.54 .*second\.pdf" || { echo "FAILED: the running window did not open the handed-over file"; exit 1; }
kill -0 "$first" || { echo "FAILED: the first window ended"; exit 1; }

# Ctrl+Q ends the program.
focus
xdotool key ctrl+q
ended() { ! kill -0 "$first" 2>/dev/null; }
retry 20 ended || { echo "FAILED: Ctrl+Q did not end the program"; exit 1; }
echo "file argument, End, hand-over and Ctrl+Q work"
