#!/usr/bin/env bash
# The end of the test command's output: where the time went, the tests that needed their second run, the ten
# slowest tests, the tests stopped at their time limit, and last a plain "N passed, N failed" of the native
# tests. Reads ctest's console logs.
#   test-summary.sh PHASES KIND=LOG...      KIND: "native" (counted in the closing line) or another name
set -uo pipefail
phases=$1
shift

echo
echo "== summary"
[[ -n $phases ]] && echo "time: $phases"

# One line per run of a test: kind, name, result, seconds. ctest prints "[i/n] Test #k: NAME ....   Passed  1.2 sec"
# or "***Failed", "***Timeout", "***Exception: ..."; a second run of a test prints the same line again.
runs=$(for arg; do
  kind=${arg%%=*} log=${arg#*=}
  [[ -f $log ]] || continue
  awk -v kind="$kind" '
    /Test +#[0-9]+: [^ ]+ .* sec$/ {
      line = $0; sub(/^.*Test +#[0-9]+: /, "", line)
      name = line; sub(/ .*$/, "", name)
      secs = line; sub(/ sec$/, "", secs); sub(/^.* /, "", secs)
      result = "Passed"
      if (line ~ /\*\*\*/) { result = line; sub(/^[^*]*\*\*\*/, "", result); sub(/ +[0-9.]+ sec$/, "", result) }
      print kind "\t" name "\t" result "\t" secs
    }' "$log"
done)

if [[ -z $runs ]]; then
  echo "no test results found"
  exit 0
fi

echo "-- tests that needed their second run:"
awk -F'\t' '
  { key = $1 "\t" $2; n[key]++; seen[key] = seen[key] (n[key] > 1 ? ", then " : "") $3 " after " $4 " s"
    if (n[key] == 2) order[++k] = key }
  END {
    for (i = 1; i <= k; i++) { split(order[i], p, "\t"); print "   " p[2] (p[1] == "native" ? "" : " (" p[1] ")") ": " seen[order[i]] }
    if (k == 0) print "   none"
  }' <<< "$runs"

echo "-- the ten slowest tests (all their runs):"
awk -F'\t' '{ t[$1 "\t" $2] += $4 } END { for (k in t) { split(k, p, "\t"); printf "%10.1f s  %s%s\n", t[k], p[2], (p[1] == "native" ? "" : " (" p[1] ")") } }' \
    <<< "$runs" | sort -rn | head -n 10

hung=${KR_ARTIFACTS:-}/hung
if [[ -n ${KR_ARTIFACTS:-} && -d $hung ]]; then
  echo "-- stopped at their time limit (their desktop's state is in $hung/<test>):"
  ls "$hung" | sed 's/^/   /'
fi

# The closing line: each native test counted once, by its last run.
awk -F'\t' '$1 == "native" { last[$2] = $3 }
  END {
    p = f = s = 0
    for (k in last) if (last[k] == "Passed") p++; else if (last[k] ~ /^(Skipped|Not Run)/) s++; else f++
    printf "native tests: %d passed, %d failed%s\n", p, f, (s ? ", " s " skipped" : "")
  }' \
    <<< "$runs"
