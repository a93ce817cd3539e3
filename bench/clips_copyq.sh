#!/usr/bin/env bash
# The peer's side of clips_bench: the same texts in tabs of 10,000 (its cap) in a CopyQ server of its own
# (own configuration, private display); the same queries through ItemSelection().select(), timed inside the
# server, 20 runs each (PEER_RUNS); then the server's PSS. Usage: bench/clips_copyq.sh [BUILD_DIR] [COUNT]
set -euo pipefail
build=${1:-build}
count=${2:-100000}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/bench/clips_bench" --count "$count" --dump-texts "$work/texts"

exec 8<> <(:)
Xvfb -displayfd 8 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
display=""
read -r -t 20 display <&8 || true
exec 8>&-
[ -n "$display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":${display}"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

copyq >"$work/copyq.log" 2>&1 &
server=$!
pids+=($server)
for _ in $(seq 150); do copyq eval 1 >/dev/null 2>&1 && break; sleep 0.2; done
copyq config maxitems 10000 >/dev/null
copyq config check_clipboard false >/dev/null

tabs=$(( (count + 9999) / 10000 ))
# Scripts go through files: the command line would unescape their backslashes.
cat >"$work/load.js" <<'JS'
function run(path, tabs) {
  var f = new File(str(path)); f.openReadOnly(); var all = str(f.readAll()); f.close();
  var texts = all.split(String.fromCharCode(30)); texts.pop();
  for (var t = 0; t < tabs; ++t) {
    tab("b" + t);
    var chunk = texts.slice(t * 10000, (t + 1) * 10000);
    for (var i = 0; i < chunk.length; i += 500) add.apply(this, chunk.slice(i, i + 500));
  }
  print(texts.length + " texts in " + tabs + " tabs of the peer" + String.fromCharCode(10));
}
JS
cat >"$work/query.js" <<'JS'
function esc(s) { return s.replace(/[.*+?^${}()|[\]\\\/]/g, "\\$&"); }
function run(path, tabs) {
  var f = new File(str(path)); f.openReadOnly(); var queries = JSON.parse(str(f.readAll())); f.close();
  var runs = Number(str(env("PEER_RUNS")) || 20);
  var byClass = {}, order = [], rows = {};
  for (var k = 0; k < queries.length; ++k) {
    var q = queries[k];
    var re = new RegExp(q.words.map(function (w) { return "(?=[\\s\\S]*" + esc(w) + ")"; }).join(""), "i");
    if (!byClass[q["class"]]) { byClass[q["class"]] = []; order.push(q["class"]); }
    for (var run = 0; run < runs; ++run) {
      var t0 = Date.now();
      var found = 0;
      for (var t = 0; t < tabs; ++t) found += new ItemSelection("b" + t).select(re, mimeText).length;
      byClass[q["class"]].push(Date.now() - t0);
      if (run === 0) rows[q["class"]] = found;
    }
  }
  var out = "";
  for (var i = 0; i < order.length; ++i) {
    var v = byClass[order[i]].sort(function (a, b) { return a - b; });
    var p = function (x) { return v[Math.min(v.length - 1, Math.round(x * (v.length - 1)))]; };
    out += order[i] + "\t" + p(0.5) + "\t" + p(0.95) + "\t" + rows[order[i]] + String.fromCharCode(10);
  }
  print(out);
}
JS
copyq eval 'source(arguments[1]); run(str(arguments[2]), Number(str(arguments[3])))' "$work/load.js" "$work/texts" "$tabs"
copyq eval 'source(arguments[1]); run(str(arguments[2]), Number(str(arguments[3])))' "$work/query.js" "$work/texts.queries.json" "$tabs" |
  awk -F'\t' 'BEGIN { printf "%-22s %8s %8s %8s\n", "class (peer, ms)", "p50", "p95", "matches" } NF == 4 { printf "%-22s %8s %8s %8s\n", $1, $2, $3, $4 }'

pss=$(awk '/^Pss:/ { print $2 }' "/proc/$server/smaps_rollup")
echo "peer PSS: ${pss} kB"
