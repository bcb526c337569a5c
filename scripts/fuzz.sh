#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each within a budget, starting from its committed
# corpus and crash reproducers. New inputs the fuzzer keeps go to build/fuzz/runs/<target>/
# corpus (kept from run to run), crash reproducers to build/fuzz/runs/<target>/; a crash
# fails the script.
#
#   scripts/fuzz.sh [-j JOBS] [-t SECONDS] [-n RUNS] [--keep-going] [--corpus DIR]
#                   [--regressions DIR] [--out DIR] [SECONDS] [TARGET ...]
#
#   -j, --jobs N      fuzzing processes per target (OLMARDC_JOBS, else the core count). With
#                     more than one, libFuzzer's fork mode (-fork=N) runs them: short jobs
#                     (1 s growing to 300 s) on random subsets of the corpus, whose new
#                     inputs the parent merges.
#   -t, --time S      time budget per target in seconds (20 unless -n is given).
#   -n, --runs N      execution budget per target, over all its jobs. In fork mode the parent
#                     counts a job's executions when the job ends, so the total passes N by
#                     up to one job's worth (jobs still running then are stopped uncounted).
#                     With -t too, whichever is reached first ends the run.
#   --keep-going      fork mode: a crash, time-out or out-of-memory ends only its job; every
#                     reproducer is kept and the script fails at the end.
#   --corpus DIR      seed corpora, one folder per target (fuzz/corpus).
#   --regressions DIR crash reproducers, one folder per target (fuzz/regressions).
#   --out DIR         what the runs write, one folder per target (build/fuzz/runs).
#
# Targets: device_description, control, restricted_urb (all when none is named), one after
# the other. A bare number as first argument is the time budget (as -t). Further libFuzzer
# options can be given in FUZZ_OPTIONS. Each target ends with a line of figures: executions,
# rate, coverage (cov: edges, ft: features), corpus size, peak RSS of its largest process
# and the reproducers it wrote. libFuzzer's own per-input leak search is off: the machine's
# threads keep host records across inputs, and what matters, the driver's pool, each target
# checks itself after every input (and the unload at exit checks it again).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    sed -n '8,9p' "$0" | sed 's/^# \{0,3\}//' >&2
    exit 2
}
number() {
    [[ "$2" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: $1 takes a whole number, not '$2'" >&2; exit 2; }
}

jobs=${OLMARDC_JOBS:-$(nproc)}
seconds=
runs=
keep_going=0
corpus_root=fuzz/corpus
regressions_root=fuzz/regressions
out_root=build/fuzz/runs
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    -j | --jobs) [ $# -ge 2 ] || usage; number "$1" "$2"; jobs=$2; shift 2 ;;
    -t | --time) [ $# -ge 2 ] || usage; number "$1" "$2"; seconds=$2; shift 2 ;;
    -n | --runs) [ $# -ge 2 ] || usage; number "$1" "$2"; runs=$2; shift 2 ;;
    --keep-going) keep_going=1; shift ;;
    --corpus) [ $# -ge 2 ] || usage; corpus_root=$2; shift 2 ;;
    --regressions) [ $# -ge 2 ] || usage; regressions_root=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || usage; out_root=$2; shift 2 ;;
    -h | --help) usage ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; usage ;;
    *)
        if [ ${#targets[@]} -eq 0 ] && [ -z "$seconds" ] && [[ "$1" =~ ^[0-9]+$ ]]; then
            seconds=$1
        else
            case "$1" in
            device_description | control | restricted_urb) targets+=("$1") ;;
            *) echo "fuzz.sh: no target '$1' (device_description, control, restricted_urb)" >&2
               exit 2 ;;
            esac
        fi
        shift ;;
    esac
done
if [ "$jobs" -lt 1 ]; then
    echo "fuzz.sh: --jobs takes at least 1" >&2
    exit 2
fi
if [ -z "$seconds" ] && [ -z "$runs" ]; then
    seconds=20
fi
if [ ${#targets[@]} -eq 0 ]; then
    targets=(device_description control restricted_urb)
fi

source scripts/packages.sh
install_missing "${OLMARDC_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev time

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${OLMARDC_JOBS:-$(nproc)}"

budget=()
what=
if [ -n "$seconds" ]; then
    budget+=(-max_total_time="$seconds")
    what="${seconds} s"
fi
if [ -n "$runs" ]; then
    budget+=(-runs="$runs")
    what="${what:+$what or }$runs runs"
fi
mode=()
if [ "$jobs" -gt 1 ]; then
    mode+=(-fork="$jobs")
    if [ "$keep_going" = 1 ]; then
        mode+=(-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    fi
fi

# The figures of a finished run from its log: libFuzzer's final statistics in one process,
# the parent's last merge line in fork mode (its children's logs are gone by then).
summarise() {
    local log=$1 runs_dir=$2 elapsed=$3 peak_kb=$4
    local execs cov ft
    if [ "$jobs" -gt 1 ]; then
        local last
        last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1 || true)
        execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
        cov=$(sed -E 's/.* cov: ([0-9]+) .*/\1/' <<<"$last")
        ft=$(sed -E 's/.* ft: ([0-9]+) .*/\1/' <<<"$last")
    else
        local last
        last=$(grep -E '^#[0-9]+[[:space:]]+(DONE|NEW|REDUCE|pulse|INITED)' "$log" | tail -n 1 || true)
        execs=$(grep -E '^stat::number_of_executed_units:' "$log" | awk '{print $2}' || true)
        cov=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$last")
        ft=$(sed -nE 's/.* ft: ([0-9]+) .*/\1/p' <<<"$last")
    fi
    execs=${execs:-0}
    local files bytes found
    files=$(find "$runs_dir/corpus" -type f | wc -l)
    bytes=$(du -sb "$runs_dir/corpus" | awk '{print $1}')
    found=$(find "$runs_dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o \
        -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \) -newer "$runs_dir/started" |
        wc -l)
    echo "   executions ${execs} in ${elapsed} s ($((execs / (elapsed > 0 ? elapsed : 1)))/s)," \
        "${jobs} job(s); cov ${cov:-?} ft ${ft:-?}; corpus ${files} files (${bytes} bytes);" \
        "peak RSS $((peak_kb / 1024)) MB; reproducers written: ${found}"
    [ "$found" -eq 0 ]
}

status=0
for target in "${targets[@]}"; do
    runs_dir=$out_root/$target
    mkdir -p "$runs_dir/corpus"
    touch "$runs_dir/started"
    inputs=("$runs_dir/corpus")
    for dir in "$corpus_root/$target" "$regressions_root/$target"; do
        if [ -d "$dir" ]; then
            inputs+=("$dir")
        fi
    done
    echo "== $target: ${what}, ${jobs} job(s)"
    start=$(date +%s)
    failed=0
    # GNU time's peak is that of the largest process in the tree: fork mode's jobs included.
    # shellcheck disable=SC2086
    if ! /usr/bin/time -f '%M' -o "$runs_dir/peak_kb" build/fuzz/fuzz_"$target" \
        "${budget[@]}" "${mode[@]}" -print_final_stats=1 -timeout=60 -rss_limit_mb=4096 \
        -detect_leaks=0 -artifact_prefix="$runs_dir/" ${FUZZ_OPTIONS:-} "${inputs[@]}" \
        > "$runs_dir/log.txt" 2>&1; then
        failed=1
    fi
    elapsed=$(($(date +%s) - start))
    peak_kb=$(grep -E '^[0-9]+$' "$runs_dir/peak_kb" | tail -n 1 || echo 0)
    if ! summarise "$runs_dir/log.txt" "$runs_dir" "$elapsed" "${peak_kb:-0}"; then
        failed=1
    fi
    if [ "$failed" = 1 ]; then
        status=1
        tail -n 60 "$runs_dir/log.txt"
        echo "== $target FAILED (log: $runs_dir/log.txt)"
    fi
done
exit $status
