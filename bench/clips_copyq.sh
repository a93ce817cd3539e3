#!/usr/bin/env bash
# clips_bench beside its peer, in one run: our history at COUNT clips, then the same texts in a CopyQ server of
# its own (own configuration, private display and bus), in tabs of 10,000 (its cap: a larger maxitems is cut
# to 10,000), the same queries through ItemSelection().select(), timed inside the server, PEER_RUNS runs each
# (20), then both p95s per class, their ratio and the server's PSS.
#   bench/clips_copyq.sh [BUILD_DIR] [COUNT]
# Loading: one script call adds each tab's texts 500 per add(): about 4 s for 100,000 texts. Queries: one word
# is the escaped word, case-insensitive; several words are look-aheads anchored at the start, so each text is
# scanned once per word. Unanchored look-aheads are tried again at every offset of a text that lacks the word:
# one absent word took 60 s on one tab of 10,000, so a run never ended.
set -euo pipefail
build=$(realpath "${1:-build}")
count=${2:-100000}
here=$(cd "$(dirname "$0")/.." && pwd)

# A private X display, D-Bus and HOME, stopped whatever happens.
if [ -z "${KR_TEST_WORKDIR:-}" ]; then exec bash "$here/scripts/test-session.sh" bash "$0" "$build" "$count"; fi

work=$(mktemp -d)
server=""
stop_server() {
  [ -n "$server" ] || return 0
  timeout 5 copyq exit >/dev/null 2>&1 || true
  for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  # A server busy in a script ignores SIGTERM: it is stopped by its PID.
  kill -KILL "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}
trap 'stop_server; rm -rf "$work"' EXIT INT TERM

echo "load before: $(uptime)"
echo "== ours: $build/bench/clips_bench --count $count"
"$build/bench/clips_bench" --count "$count" | tee "$work/ours.txt"
"$build/bench/clips_bench" --count "$count" --dump-texts "$work/texts"

echo "== peer: $(copyq --version 2>/dev/null | head -1), load $(uptime | sed 's/.*load average: //')"
copyq >"$work/copyq.log" 2>&1 &
server=$!
for _ in $(seq 150); do copyq eval 1 >/dev/null 2>&1 && break; sleep 0.2; done
copyq eval 1 >/dev/null 2>&1 || { echo "the peer's server did not start"; cat "$work/copyq.log"; exit 1; }
copyq config check_clipboard false >/dev/null
copyq config check_selection false >/dev/null 2>&1 || true
copyq config maxitems 10000 >/dev/null
per=$(copyq config maxitems)
pss_empty=$(awk '/^Pss:/ { print $2 }' "/proc/$server/smaps_rollup")
texts=$(tr -cd '\036' <"$work/texts" | wc -c)
tabs=$(( (texts + per - 1) / per ))

# Scripts go through files: the command line would unescape their backslashes.
cat >"$work/load.js" <<'JS'
function run(path, per) {
  var f = new File(str(path)); f.openReadOnly(); var all = str(f.readAll()); f.close();
  var texts = all.split(String.fromCharCode(30)); texts.pop();
  var t0 = Date.now(), held = 0, tabs = 0;
  for (var start = 0; start < texts.length; start += per, ++tabs) {
    tab("b" + tabs);
    var end = Math.min(texts.length, start + per);
    for (var i = start; i < end; i += 500) add.apply(this, texts.slice(i, Math.min(end, i + 500)));
    held += count();
  }
  print(texts.length + " texts, " + held + " held in " + tabs + " tabs, loaded in " + (Date.now() - t0) + " ms" + String.fromCharCode(10));
}
JS
cat >"$work/query.js" <<'JS'
function esc(s) { return s.replace(/[.*+?^${}()|[\]\\\/]/g, "\\$&"); }
function pattern(words) {
  if (words.length === 0) return new RegExp("");
  if (words.length === 1) return new RegExp(esc(words[0]), "i");
  return new RegExp("^" + words.map(function (w) { return "(?=[\\s\\S]*?" + esc(w) + ")"; }).join(""), "i");
}
function run(path, tabs) {
  var f = new File(str(path)); f.openReadOnly(); var queries = JSON.parse(str(f.readAll())); f.close();
  var runs = Number(str(env("PEER_RUNS")) || 20);
  var byClass = {}, order = [], rows = {};
  for (var k = 0; k < queries.length; ++k) {
    var q = queries[k];
    var re = pattern(q.words);
    if (!byClass[q["class"]]) { byClass[q["class"]] = []; order.push(q["class"]); rows[q["class"]] = []; }
    for (var run = 0; run < runs; ++run) {
      var t0 = Date.now();
      var found = 0;
      for (var t = 0; t < tabs; ++t) found += new ItemSelection("b" + t).select(re, mimeText).length;
      byClass[q["class"]].push(Date.now() - t0);
      if (run === 0) rows[q["class"]].push(found);
    }
  }
  var out = "";
  for (var i = 0; i < order.length; ++i) {
    var v = byClass[order[i]].sort(function (a, b) { return a - b; });
    var p = function (x) { return v[Math.min(v.length - 1, Math.round(x * (v.length - 1)))]; };
    out += order[i] + "\t" + p(0.5) + "\t" + p(0.95) + "\t" + rows[order[i]].join("/") + String.fromCharCode(10);
  }
  print(out);
}
JS
copyq eval 'source(arguments[1]); run(str(arguments[2]), Number(str(arguments[3])))' "$work/load.js" "$work/texts" "$per"
echo "peer searches, $(uptime | sed 's/.*load average: /load /')"
copyq eval 'source(arguments[1]); run(str(arguments[2]), Number(str(arguments[3])))' "$work/query.js" "$work/texts.queries.json" "$tabs" >"$work/peer.tsv"
pss_full=$(awk '/^Pss:/ { print $2 }' "/proc/$server/smaps_rollup")
stop_server

# Ours: "class  p50 p95 max rows" lines after the search header, the class name being everything before the numbers.
awk -v peer="$work/peer.tsv" '
  BEGIN { FS = "\t"; while ((getline line < peer) > 0) { split(line, f, "\t"); if (f[1] != "") { p50[f[1]] = f[2]; p95[f[1]] = f[3]; n[f[1]] = f[4] } } }
  /^search through clips_list/ { on = 1; next }
  on && /^worst class/ { on = 0 }
  on && NF == 1 && $0 ~ /[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9]+$/ {
    line = $0; sub(/ +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9]+$/, "", line); cls = line
    split(substr($0, length(cls) + 1), v, " +")
    k = 1; while (v[k] == "") ++k
    ours95 = v[k + 1]; ourrows = v[k + 3]
    if (!header++) printf "%-22s %9s %9s %9s %9s %7s  %s\n", "class", "ours p95", "peer p50", "peer p95", "ratio", "rows", "peer matches"
    if (cls in p95) printf "%-22s %9s %9s %9s %9.3f %7s  %s\n", cls, ours95, p50[cls], p95[cls], (p95[cls] > 0 ? ours95 / p95[cls] : 0), ourrows, n[cls]
    else printf "%-22s %9s %9s %9s %9s %7s  %s\n", cls, ours95, "-", "-", "-", ourrows, "(no kinds in the peer)"
  }' "$work/ours.txt"
echo "peer PSS: ${pss_empty} kB empty, ${pss_full} kB with ${tabs} full tabs after the searches ($(( (pss_full - pss_empty) / 1024 )) MB more)"
echo "ours (rows are capped at 500 by clips_list; the peer selects every match): $(grep '^PSS' "$work/ours.txt")"
echo "load after: $(uptime)"
