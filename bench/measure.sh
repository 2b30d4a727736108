# Shared by the comparison scripts (sourced, not run). Needs $runs (how often
# each command runs) and $work (a scratch folder holding the output folder
# $work/out).
#
# measure CMD...: runs CMD $runs times, each time into an emptied $work/out;
# prints "wall-seconds cpu-seconds max-rss-kilobytes" of the fastest run (the
# peak memory is the largest of all runs). Fails when the command fails.
# Time and memory come from GNU time (/usr/bin/time, package `time`).
measure() {
    local best_wall="" best_cpu="" max_rss=0 wall user sys rss
    for _ in $(seq "$runs"); do
        rm -rf "$work/out" && mkdir "$work/out"
        if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
            echo "$(basename "$0"): failed: $*" >&2
            cat "$work/err" >&2
            exit 1
        fi
        read -r wall user sys rss < <(tail -n 1 "$work/time")
        if [ -z "$best_wall" ] || python3 -c "import sys; sys.exit(0 if $wall < $best_wall else 1)"; then
            best_wall=$wall
            best_cpu=$(python3 -c "print($user + $sys)")
        fi
        [ "$rss" -gt "$max_rss" ] && max_rss=$rss
    done
    rm -rf "$work/out" && mkdir "$work/out"
    echo "$best_wall $best_cpu $max_rss"
}
