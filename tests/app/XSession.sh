# A virtual X display of its own for the window tests (sourced, not run).
#
#   source XSession.sh TOOL...   skips the test (exit 77, which CTest counts as
#                                skipped) when one of the tools is missing;
#                                then makes $scratch (removed at the end) and
#                                starts Xvfb on a free display, 1280 x 800,
#                                exporting DISPLAY.
#   pids+=($!)                   a process started meanwhile, stopped at the end
#   retry SECONDS CMD...         runs CMD every tenth of a second until it
#                                succeeds or SECONDS have passed
#
# Every wait is bounded.

for tool in Xvfb "$@"; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is missing (scripts/install-deps.sh installs it)"
        exit 77
    fi
done

scratch="$(mktemp -d)"
pids=()
stop() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap stop EXIT

retry() {
    local tries=$(($1 * 10))
    shift
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# Two servers started at the same moment (tests run side by side) can pick
# the same free display, and one of them then ends: the display is used only
# once a client has talked to it, and a server that lost is started again.
has_display() { [ -s "$scratch/display" ]; }
answers() { xdpyinfo >/dev/null 2>&1; }
for attempt in 1 2 3; do
    : >"$scratch/display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
    xvfb=$!
    pids+=($xvfb)
    retry 20 has_display || { echo "Xvfb did not start:"; cat "$scratch/xvfb.log"; exit 1; }
    export DISPLAY=":$(tr -d '[:space:]' <"$scratch/display")"
    if ! command -v xdpyinfo >/dev/null || retry 5 answers; then
        break
    fi
    kill "$xvfb" 2>/dev/null || true
    [ "$attempt" -lt 3 ] || { echo "Xvfb on $DISPLAY does not answer:"; cat "$scratch/xvfb.log"; exit 1; }
done
