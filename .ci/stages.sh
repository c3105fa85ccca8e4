#!/usr/bin/env bash
# Runs CI stages one after another and reports on all of them. Each argument is "name=command";
# the command runs in bash, its output goes to the terminal and to a log. A failing stage does not
# stop the run: every stage runs, and the last line is always
#   ci: N passed, M failed[, K skipped]
# where the counts are the tests of every ctest run ("out of T", "(Skipped)" lines) plus the
# fuzz targets ("fuzz_x: ok" / "fuzz_x: FAILED"). A stage that fails without naming a failed test
# (a build error, the headless check) counts as one failure, so a red run never reads as green.
# Exits 1 when any stage failed.
set -uo pipefail

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

passed=0 failed=0 skipped=0 bad_stages=0
report=()
i=0
for stage in "$@"; do
    name=${stage%%=*}
    cmd=${stage#*=}
    log="$logs/$i.log"
    i=$((i + 1))
    echo "== $name"
    bash -c "$cmd" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}

    # ctest closes each run with "NN% tests passed, F tests failed out of T" and lists the tests
    # that skipped themselves as "  12 - Suite.Case (Skipped)".
    read -r t_total t_failed < <(grep -aoE '[0-9]+ tests? failed out of [0-9]+' "$log" |
        awk '{f += $1; t += $NF} END {print t + 0, f + 0}')
    t_skipped=$(grep -acE '^[[:space:]]*[0-9]+ - .* \(Skipped\)[[:space:]]*$' "$log")
    f_ok=$(grep -acE '^fuzz_[A-Za-z0-9_]+: ok' "$log")
    f_bad=$(grep -acE '^fuzz_[A-Za-z0-9_]+: FAILED' "$log")
    stage_failed=$((t_failed + f_bad))
    if [ "$rc" -ne 0 ] && [ "$stage_failed" -eq 0 ]; then
        stage_failed=1
    fi
    passed=$((passed + t_total - t_failed - t_skipped + f_ok))
    failed=$((failed + stage_failed))
    skipped=$((skipped + t_skipped))
    if [ "$rc" -ne 0 ]; then
        bad_stages=$((bad_stages + 1))
        report+=("ci: stage \"$name\" FAILED (exit status $rc)")
    else
        report+=("ci: stage \"$name\" ok")
    fi
done

echo
printf '%s\n' "${report[@]}"
summary="ci: $passed passed, $failed failed"
if [ "$skipped" -gt 0 ]; then
    summary+=", $skipped skipped"
fi
echo "$summary"
[ "$bad_stages" -eq 0 ]
