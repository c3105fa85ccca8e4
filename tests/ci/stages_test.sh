#!/usr/bin/env bash
# The CI runner (.ci/stages.sh) with stand-in stages: every stage runs after one failed, the
# closing line sums the tests and is printed in every case, skipped tests count as skipped, and
# the exit status tells whether any stage failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runner="$root/.ci/stages.sh"
fails=0

# A stage that prints what a ctest run prints: PASSED FAILED SKIPPED.
ctest_like() {
    local total=$(($1 + $2 + $3)) i cmd
    cmd="echo '$(((100 * ($1 + $3)) / (total > 0 ? total : 1)))% tests passed, $2 tests failed out of $total'"
    if [ "$3" -gt 0 ]; then
        cmd+="; echo 'The following tests did not run:'"
        for ((i = 1; i <= $3; i++)); do cmd+="; printf '\\t%3d - Suite.Skip$i (Skipped)\\n' $i"; done
    fi
    [ "$2" -gt 0 ] && cmd+="; exit 8"
    printf '%s' "$cmd"
}

# check NAME WANT_STATUS WANT_LAST_LINE STAGE...
check() {
    local name=$1 want_rc=$2 want_last=$3
    shift 3
    local out rc last
    out=$("$runner" "$@" 2>&1)
    rc=$?
    last=$(printf '%s\n' "$out" | tail -n 1)
    if [ "$rc" -ne "$want_rc" ] || [ "$last" != "$want_last" ]; then
        echo "FAIL $name: status $rc (want $want_rc), last line \"$last\" (want \"$want_last\")"
        printf '%s\n' "$out" | sed 's/^/    /'
        fails=$((fails + 1))
    else
        echo "ok   $name"
    fi
}

check "all green" 0 "ci: 5 passed, 0 failed" \
    "a=$(ctest_like 3 0 0)" "b=$(ctest_like 2 0 0)"
check "skipped are not passed" 0 "ci: 4 passed, 0 failed, 2 skipped" \
    "a=$(ctest_like 4 0 2)"
check "a failed test, later stages still run" 1 "ci: 7 passed, 1 failed, 1 skipped" \
    "a=$(ctest_like 3 1 0)" "b=$(ctest_like 4 0 1)"
check "a stage that fails without tests counts as one failure" 1 "ci: 2 passed, 1 failed" \
    "build=echo 'ninja: build stopped'; exit 1" "b=$(ctest_like 2 0 0)"
check "fuzz targets count" 1 "ci: 1 passed, 1 failed" \
    "fuzz=echo 'fuzz_url: ok, Done 10 runs in 1 second'; echo 'fuzz_xml: FAILED, see x.log' >&2; exit 1"
check "no tests at all" 0 "ci: 0 passed, 0 failed" "check=true"

# Later stages run after a failing one, and each stage is named in the report.
out=$("$runner" "first=exit 3" "second=echo second-stage-ran" 2>&1)
for want in "second-stage-ran" 'ci: stage "first" FAILED (exit status 3)' 'ci: stage "second" ok'; do
    if [[ $out != *"$want"* ]]; then
        echo "FAIL report: missing \"$want\""
        printf '%s\n' "$out" | sed 's/^/    /'
        fails=$((fails + 1))
    fi
done

# The runner's own log folder goes away with it.
private=$(mktemp -d)
TMPDIR=$private "$runner" "a=true" "b=exit 1" >/dev/null 2>&1
if [ -n "$(ls -A "$private")" ]; then
    echo "FAIL the runner left its logs behind: $(ls -A "$private")"
    fails=$((fails + 1))
fi
rm -rf "$private"

[ "$fails" -eq 0 ]
