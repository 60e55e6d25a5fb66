#!/usr/bin/env bash
# The README's way to try swarmlink-stop on the simulator: swarmsim runs a shell, the shell runs
# swarmavoid and kills it, and swarmlink-stop then stops the robots it left driving, on the same
# virtual base station. Run with the tools' build directories first on the PATH, as an install
# would put them: swarmlink-stop-recipe-test.sh SWARMSIM_DIR SWARMAVOID_DIR TOOLS_DIR WORK_DIR
set -euo pipefail
export PATH="$1:$2:$3:$PATH"
work=$4
rm -rf "$work" && mkdir -p "$work" && cd "$work"

# The README's command, with a record added to see what the robots did.
status=0
swarmsim --no-picture --record run.json -- \
  sh -c 'seq 1001 1008 | swarmavoid & sleep 3; kill -9 $!; swarmlink-stop 1001-1008' >out.txt 2>err.txt || status=$?

fail() {
  echo "swarmlink-stop-recipe-test: $1" >&2
  echo "--- standard output:" >&2; cat out.txt >&2
  echo "--- standard error:" >&2; cat err.txt >&2
  exit 1
}
[ "$status" -eq 0 ] || fail "swarmsim exited with $status, not swarmlink-stop's 0"
grep -q "all 8 robots stopped" out.txt || fail "swarmlink-stop did not report every robot stopped"
# swarmavoid drives at 60 mm/s with nothing in the way: 3 s before the kill leave a wide margin.
python3 - <<'PY' || fail "the robots were not driving when swarmavoid was killed"
import json
robots = json.load(open("run.json"))["robots"]
assert len(robots) == 8 and all(r["distanceMm"] > 20 for r in robots), [r["distanceMm"] for r in robots]
PY
echo "swarmlink-stop-recipe-test: swarmlink-stop stopped the 8 robots that the killed swarmavoid left driving"
