#!/usr/bin/env bash
# Mutation sampling: applies single-line changes to the driver's sources one at a time, builds
# the driver image and the test programs, runs the driver's and the tools' tests, and records
# whether the tests noticed (caught) or not (missed). Each change is undone before the next.
#
#   bash scripts/mutate.sh [MUTATIONS] [RESULTS]
#
# MUTATIONS (default scripts/mutations.tsv): one change per line, tab-separated:
#   id  file  pattern  replacement  [what it breaks]
# The pattern is literal text that must occur on exactly one line of the file ("^TEXT": a line
# that starts with TEXT, indentation included; "@K:TEXT": the Kth such line); its first
# occurrence on that line is replaced ("@DROP" as the replacement deletes the whole line).
# Lines starting with # are comments.
# RESULTS (default build/mutate/results.tsv): id, outcome (caught, missed, unbuilt, bad), the
# first failed test. The run works on the checkout it is started from, so run it in a
# checkout of its own (a second git worktree) while working in another.
# OLMARDC_JOBS sets the build jobs and test shards (default 4); OLMARDC_MUTATE_ONLY=ID,ID
# limits the run to some mutations; OLMARDC_MUTATE_TIMEOUT the seconds a test program may run
# (default 300: a change that leaves a test hanging counts as caught, by the time-out).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
list=${1:-scripts/mutations.tsv}
results=${2:-build/mutate/results.tsv}
jobs=${OLMARDC_JOBS:-4}
limit=${OLMARDC_MUTATE_TIMEOUT:-300}
build=build/asan
logs=build/mutate/logs
mkdir -p "$logs" "$(dirname "$results")"

if ! git diff --quiet -- driver diag hub usb service enforce include; then
    echo "mutate.sh: the driver's sources have uncommitted changes; commit or stash them" >&2
    exit 2
fi
[[ -f $build/CMakeCache.txt ]] || cmake --preset asan >/dev/null || exit 2

build_tests() {
    cmake --build "$build" --target olmardc driver_tests tools_tests -j "$jobs" >"$1" 2>&1
}

# Runs both test programs in $jobs shards each, stops at the first failing shard; prints the
# first failed test (or nothing when all passed). Status 0 when every test passed.
run_tests() {
    local log=$1 pids=() failed="" i prog
    : >"$log"
    for prog in driver_tests tools_tests; do
        for ((i = 0; i < jobs; i++)); do
            GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i \
                timeout "$limit" "$build/tests/$prog" --gtest_fail_fast --gtest_brief=1 \
                >"$log.$prog.$i" 2>&1 &
            pids+=($!)
        done
        while ((${#pids[@]})); do
            wait -n "${pids[@]}"
            local rc=$?
            if ((rc != 0)); then
                ((rc == 124)) && echo "time-out: $prog ran longer than ${limit} s" >>"$log"
                failed=yes
                break
            fi
            local alive=()
            for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive+=("$p"); done
            pids=("${alive[@]}")
        done
        if [[ -n $failed ]]; then
            for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
            wait 2>/dev/null
            break
        fi
    done
    cat "$log".* >>"$log" 2>/dev/null
    rm -f "$log".*
    if [[ -n $failed ]]; then
        local first
        first=$(grep -m1 -oE '^\[  FAILED  \] [A-Za-z0-9_./]+' "$log" | sed 's/^\[  FAILED  \] //')
        [[ -n $first ]] || first=$(grep -m1 -E '^time-out|\*\*\* rule: |runtime error|BUGCHECK|Sanitizer' "$log" | cut -c1-80)
        echo "${first:-a test program failed}"
        return 1
    fi
    return 0
}

# Applies one change in place; status 1 when the pattern is not on exactly one line.
apply() {
    python3 - "$@" <<'PY'
import sys
path, pattern, replacement = sys.argv[1:4]
lines = open(path, encoding="utf-8").read().split("\n")
nth = 0
if pattern.startswith("@") and ":" in pattern:
    nth, pattern = int(pattern[1:pattern.index(":")]), pattern[pattern.index(":") + 1:]
if pattern.startswith("^"):
    pattern = pattern[1:]
    hits = [i for i, line in enumerate(lines) if line.startswith(pattern)]
else:
    hits = [i for i, line in enumerate(lines) if pattern in line]
if nth:
    hits = hits[nth - 1:nth]
if len(hits) != 1:
    print(f"{path}: the pattern is on {len(hits)} lines", file=sys.stderr)
    sys.exit(1)
i = hits[0]
if replacement == "@DROP":
    del lines[i]
else:
    lines[i] = lines[i].replace(pattern, replacement, 1)
open(path, "w", encoding="utf-8").write("\n".join(lines))
PY
}

echo "building the unchanged tree" >&2
if ! build_tests "$logs/baseline.build"; then
    echo "mutate.sh: the unchanged tree does not build ($logs/baseline.build)" >&2
    exit 2
fi
printf 'id\toutcome\tfirst failed test\n' >"$results"
caught=0 total=0
while IFS=$'\t' read -r id file pattern replacement what; do
    [[ -z $id || $id == \#* ]] && continue
    if [[ -n ${OLMARDC_MUTATE_ONLY:-} && ",$OLMARDC_MUTATE_ONLY," != *",$id,"* ]]; then
        continue
    fi
    outcome="" first=""
    if ! apply "$file" "$pattern" "$replacement" 2>"$logs/$id.apply"; then
        outcome=bad
    elif ! build_tests "$logs/$id.build"; then
        outcome=unbuilt
    elif first=$(run_tests "$logs/$id.test"); then
        outcome=missed
        total=$((total + 1))
    else
        outcome=caught
        caught=$((caught + 1)) total=$((total + 1))
    fi
    git checkout -q -- "$file"
    printf '%s\t%s\t%s\n' "$id" "$outcome" "$first" >>"$results"
    printf '%-28s %-8s %s  (%s)\n' "$id" "$outcome" "$first" "${what:-}" >&2
done <"$list"
# Leave the image as the sources are.
build_tests "$logs/restore.build" || true
echo "caught $caught of $total (results: $results)" >&2
