#!/usr/bin/env bash
# velltrace farm on a real Slurm: a four-node cluster started for this test
# renders a 24-frame scene in 4 chunks on more than one node, which must equal
# a one-machine render byte for byte; two frames deleted and the job submitted
# again renders those two and touches no other file; a task that cannot see an
# input fails naming the node and the path; a renderer killed outright leaves
# only whole frames, which a second submit keeps, and which --retries 1
# recovers by itself (and the job after it, which resubmits timed-out tasks,
# resubmits nothing); a node set DOWN mid-job has its task requeued, reported
# as such, and the frames come out whole; SBATCH_* variables are ignored, and
# said; the controller stopped during a submit makes no second job. Status
# --json is checked at each step. Exit 77 (skipped, with the reason) where no
# cluster can start here. Usage: farm_cluster_test.sh VELLTRACE
set -uo pipefail

readonly SKIP=77
velltrace=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=slurm_cluster.sh
source "$here/slurm_cluster.sh"

why=$(cluster_check)
if [ -n "$why" ]; then
  echo "SKIPPED: $why"
  exit $SKIP
fi
# Inside a PID namespace of its own, the daemons and every task end with the
# test, even when it is killed outright.
if [ -z "${VELLTRACE_FARM_NAMESPACE:-}" ] &&
  unshare --pid --fork --kill-child --mount-proc true 2>/dev/null; then
  export VELLTRACE_FARM_NAMESPACE=1
  exec unshare --pid --fork --kill-child --mount-proc bash "$0" "$@"
fi

readonly deadline=$((SECONDS + 200))  # well inside ctest's limit
work=$(mktemp -d "${TMPDIR:-/tmp}/velltrace-farm.XXXXXX")
cleanup() {
  cluster_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
die() {
  echo "FAILED: $*"
  exit 1
}

# Checks the status document of farm render $1 with the jq filter $2; $3 says
# what it should be.
check_json() {
  local doc
  doc=$("$velltrace" farm status --json "$1" 2>/dev/null)
  jq -e "$2" >/dev/null <<<"$doc" ||
    fail "$3: $(jq -c '{whole: .frames.whole, tasks: [.tasks[] |
      {task, state, node, attempt, requeued_after, message}]}' <<<"$doc" 2>&1)"
}

# Waits for every task of job $1 to leave the queue.
wait_job() {
  until [ -z "$(squeue --noheader --jobs="$1" 2>/dev/null)" ]; do
    [ "$SECONDS" -lt "$deadline" ] || die "job $1 still queued at the deadline: $(squeue)"
    sleep 0.5
  done
}

if ! cluster_start "$work/cluster" 2 "farm hold" 4; then
  echo "SKIPPED: Slurm did not start on this machine (its logs are above)"
  exit $SKIP
fi
echo "cluster up in ${SECONDS}s"

# The shot: an image moved across the frame, its paths relative to the scene.
shot=$work/shot
mkdir -p "$shot"
"$velltrace" render --size 96x96 --frames 0 --output "$shot/logo_#.png" --quiet ||
  die "could not make the layer image"
cat >"$shot/scene.json" <<'JSON'
{
  "size": "480x270",
  "frames": "0-23",
  "samples": 16,
  "layer-image": "logo_0.png",
  "position": "0:60,135 1:420,135",
  "rotation": "0:0 1:180",
  "output": "frames/f_####.png"
}
JSON
"$velltrace" render --scene "$shot/scene.json" --output "$work/reference/f_####.png" --quiet ||
  die "the one-machine render failed"

# Submitted from another folder: the frozen scene holds absolute paths.
cd "$work" || die "no $work"
submit() {
  "$velltrace" farm submit --scene shot/scene.json --chunk 6 --cpus-per-task 1 \
    --partition farm --time 5
}
job=$(submit) || die "farm submit failed"
echo "job $job submitted"
grep -q "^#SBATCH --array=0-3$" "$shot/frames/f.farm/job.sh" || fail "24 frames in chunks of 6 are not 4 tasks"
wait_job "$job"
status=$("$velltrace" farm status "$shot/frames")
code=$?
echo "$status"
[ $code -eq 0 ] || fail "farm status exits $code after the job"
grep -q "24 of 24 whole" <<<"$status" || fail "farm status does not count 24 whole frames"
grep -q "4 COMPLETED" <<<"$status" || fail "farm status does not show 4 completed tasks"
check_json "$shot/frames" '.frames.whole == 24 and ([.tasks[] | select(.state == "COMPLETED")]
  | length) == 4 and ([.tasks[].node] | unique | length) > 1' "the tasks did not run on more than one node"
echo "its tasks ran on: $("$velltrace" farm status --json "$shot/frames" | jq -r '[.tasks[].node] | join(" ")')"

compare_with_reference() {
  local f n=0
  for f in "$work"/reference/f_*.png; do
    cmp -s "$f" "$shot/frames/$(basename "$f")" || fail "$(basename "$f") differs from the one-machine render"
    n=$((n + 1))
  done
  [ $n -eq 24 ] || fail "the reference has $n frames, not 24"
}
compare_with_reference

# Two frames lost: only they are rendered again, no other file is touched.
rm "$shot/frames/f_0007.png" "$shot/frames/f_0019.png"
stat -c '%n %i %y' "$shot"/frames/f_*.png >"$work/before"
"$velltrace" farm status "$job" >"$work/status" && fail "farm status exits 0 with frames missing"
grep -q "missing (7, 19)" "$work/status" || fail "farm status does not name frames 7 and 19: $(cat "$work/status")"
job2=$(submit) || die "the second farm submit failed"
grep -q "^#SBATCH --array=0-0$" "$shot/frames/f.farm/job.sh" || fail "two missing frames are not one task of 6"
wait_job "$job2"
stat -c '%n %i %y' "$shot"/frames/f_*.png | grep -v -e f_0007 -e f_0019 >"$work/after"
diff "$work/before" "$work/after" || fail "frames that were there were written again"
compare_with_reference
"$velltrace" farm status "$shot/frames" >/dev/null || fail "farm status is not 0 once the frames are back"
nothing=$(submit 2>&1) || fail "a submit with nothing missing fails"
grep -q "nothing to submit" <<<"$nothing" || fail "a submit with nothing missing says: $nothing"

# A task killed outright part-way (SIGKILL: no handler runs, nothing is
# cleaned up): every frame it left reads back whole, and a second submit
# renders the rest and keeps those.
killed=$work/killed
job4=$("$velltrace" farm submit --scene shot/scene.json --size 960x540 --samples 64 \
  --output "$killed/k_####.png" --chunk 24 --cpus-per-task 1) || die "the kill submit failed"
frames_in() { find "$1" -maxdepth 1 -name "$2" | wc -l; }
until [ "$(frames_in "$killed" 'k_*.png')" -ge 2 ]; do
  [ "$SECONDS" -lt "$deadline" ] || die "job $job4 wrote no frames by the deadline"
  sleep 0.05
done
# The renderer itself, by the unique path of the task's copy of its scene:
# Slurm's own signals would let it stop cleanly.
renderer=$(pgrep -f -- "--scene $killed/k.farm/logs/scene\." | head -n 1)
if [ -z "$renderer" ]; then
  die "no renderer of job $job4 to kill"
fi
kill -KILL "$renderer"
wait_job "$job4"
kept=$(frames_in "$killed" 'k_*.png')
[ "$kept" -lt 24 ] || fail "job $job4 ended before it could be killed"
"$velltrace" farm status "$killed" >"$work/status" && fail "farm status exits 0 after the kill"
cat "$work/status"
grep -q "unreadable" "$work/status" && fail "the killed task left a frame half-written"
grep -q "$kept of 24 whole" "$work/status" || fail "farm status does not count the $kept frames left"
check_json "$killed" ".frames.whole == $kept and .tasks[0].state == \"FAILED\"" \
  "the killed task is not FAILED with $kept frames whole"
stat -c '%n %i %y' "$killed"/k_*.png >"$work/before"
job5=$("$velltrace" farm submit --scene shot/scene.json --size 960x540 --samples 64 \
  --output "$killed/k_####.png" --chunk 6 --cpus-per-task 1) || die "the submit after the kill failed"
wait_job "$job5"
"$velltrace" farm status "$killed" >"$work/status" || fail "frames missing after the kill and a second submit: $(cat "$work/status")"
stat -c '%n %i %y' "$killed"/k_*.png | grep -F -f <(cut -d' ' -f1 "$work/before") >"$work/after"
diff "$work/before" "$work/after" || fail "frames the killed task left were written again"
check_json "$killed" '.frames.whole == 24 and .frames.unreadable == []' "frames missing after the second submit"

# The same kill with --retries 1: the task runs the render again itself.
retried=$work/retried
job8=$("$velltrace" farm submit --scene shot/scene.json --size 960x540 --samples 64 \
  --output "$retried/r_####.png" --frames 0-11 --chunk 12 --cpus-per-task 1 --retries 1) ||
  die "the submit with --retries failed"
until [ "$(frames_in "$retried" 'r_*.png')" -ge 2 ]; do
  [ "$SECONDS" -lt "$deadline" ] || die "job $job8 wrote no frames by the deadline"
  sleep 0.05
done
renderer=$(pgrep -f -- "--scene $retried/r.farm/logs/scene\." | head -n 1)
[ -n "$renderer" ] || die "no renderer of job $job8 to kill"
kill -KILL "$renderer"
wait_job "$job8"
"$velltrace" farm status "$retried" >"$work/status" ||
  fail "--retries 1 did not recover the killed renderer: $(cat "$work/status")"
grep -q "frames 0-11 failed (status 137); run 1 of 1 again" "$retried/r.farm/logs/${job8}_0.log" ||
  fail "the task's log does not say the render ran again"
check_json "$retried" '.frames.whole == 12 and .tasks[0].state == "COMPLETED"' \
  "the task that ran its render again is not COMPLETED with 12 frames"
# The job after it, which resubmits tasks that hit their time limit, ends
# with nothing resubmitted.
retry_job=$(jq -r '.retry_jobs[0] // empty' "$retried/r.farm/farm.json")
[ -n "$retry_job" ] || die "--retries 1 made no job to resubmit timed-out tasks"
wait_job "$retry_job"
grep -Eq "nothing to submit|job $job8: no task hit its time limit" \
  "$retried/r.farm/logs/retry.$job8.log" && [ "$(jq '.jobs | length' "$retried/r.farm/farm.json")" = 1 ] ||
  fail "the job after job $job8 did not end with nothing resubmitted: $(cat "$retried/r.farm/logs/retry.$job8.log")"

# A node set DOWN while its task renders: Slurm requeues the task, status
# says so (not NODE_FAIL), the log keeps both attempts, and every frame comes
# out whole once it ran again.
downed=$work/downed
job9=$("$velltrace" farm submit --scene shot/scene.json --size 960x540 --samples 128 \
  --output "$downed/d_####.png" --frames 0-15 --chunk 8 --cpus-per-task 2) ||
  die "the submit for the node failure failed"
until [ "$(frames_in "$downed" 'd_*.png')" -ge 1 ]; do
  [ "$SECONDS" -lt "$deadline" ] || die "job $job9 wrote no frames by the deadline"
  sleep 0.05
done
node=$(squeue --noheader --array --jobs="$job9" --states=RUNNING --format='%K %N' | sort | head -n 1)
task=${node% *} node=${node#* }
[ -n "$node" ] || die "no task of job $job9 runs"
scontrol update NodeName="$node" State=DOWN Reason=farm-test || die "cannot set $node DOWN"
restarts() {
  squeue --noheader --array --jobs="$job9" --Format='ArrayTaskID:|,State:|,RestartCnt' |
    sed -n "s/^$task|\([A-Z]*\)|\([0-9]*\) *$/\1 \2/p"
}
until [ "$(restarts | cut -d' ' -f2)" = 1 ]; do
  [ "$SECONDS" -lt "$deadline" ] || die "task $task of job $job9 was not requeued: $(squeue)"
  sleep 0.2
done
"$velltrace" farm status "$downed" >"$work/status"
cat "$work/status"
grep -Eq "task $task \(frames [^)]*\): [A-Z]+.*, attempt 2 \(requeued after NODE_FAIL\)" "$work/status" ||
  fail "the requeued task is not reported as requeued"
if [ "$(restarts | cut -d' ' -f1)" = PENDING ]; then
  grep -q "(1 requeued)" "$work/status" || fail "the pending count does not say a task is requeued"
fi
check_json "$downed" ".tasks[$task].attempt == 2 and .tasks[$task].requeued_after == \"NODE_FAIL\"" \
  "status --json does not give the requeued task's attempt"
# Slurm holds a requeued task back a while; the test does not wait for it.
scontrol update NodeName="$node" State=RESUME 2>/dev/null  # or back by itself
scontrol update JobId="${job9}_$task" StartTime=now 2>/dev/null  # or running already
wait_job "$job9"
"$velltrace" farm status "$downed" >"$work/status" ||
  fail "frames missing after the requeued task ran again: $(cat "$work/status")"
log=$downed/d.farm/logs/${job9}_$task.log
grep -q "task $task attempt 1 on node $node" "$log" && grep -q "task $task attempt 2 on node" "$log" ||
  fail "the requeued task's log does not keep both attempts: $(cat "$log")"
check_json "$downed" ".frames.whole == 16 and .frames.unreadable == [] and
  .tasks[$task].state == \"COMPLETED\" and .tasks[$task].attempt == 2" \
  "the requeued task is not COMPLETED on its second attempt with every frame whole"

# A node that cannot see an input: the job waits in a partition that is down
# while the input goes away.
cp "$shot/logo_0.png" "$shot/logo_gone.png"
job3=$("$velltrace" farm submit --scene shot/scene.json --layer-image shot/logo_gone.png \
  --output "$work/gone/g_####.png" --chunk 24 --partition hold) || die "the third submit failed"
rm "$shot/logo_gone.png"
scontrol update PartitionName=hold State=UP || die "cannot bring the partition up"
wait_job "$job3"
"$velltrace" farm status "$work/gone" >"$work/status" && fail "farm status exits 0 with no frames"
cat "$work/status"
grep -q "FAILED" "$work/status" || fail "the task without its input did not fail"
check_json "$work/gone" '.tasks[0].state == "FAILED" and (.tasks[0].message | test("cannot see"))' \
  "status --json does not give the failed task's message"
grep -q "task 0 on node n[1-4]: cannot see $shot/logo_gone.png" "$work/status" ||
  fail "the failed task's message does not name the node and the path"

# sbatch's answer lost after the job was made (a controller too slow to
# answer in time): the job is found in the queue by its comment and taken,
# not submitted again; SBATCH_* of the farm's flags are not let in.
mkdir -p "$work/lossy/bin"
cat >"$work/lossy/bin/sbatch" <<EOF
#!/bin/bash
$(command -v sbatch) "\$@" >/dev/null || exit
echo "sbatch: error: Batch job submission failed: Socket timed out on send/recv operation" >&2
exit 1
EOF
chmod +x "$work/lossy/bin/sbatch"
job6=$(PATH="$work/lossy/bin:$PATH" SBATCH_PARTITION=hold SBATCH_OUTPUT=/nonexistent/x.log \
  SBATCH_OPEN_MODE=truncate \
  "$velltrace" farm submit --scene shot/scene.json --output "$work/lossy/l_####.png" \
  --frames 0-3 --chunk 4 --partition farm 2>"$work/lossy.err") ||
  fail "a submit whose answer was lost fails: $(cat "$work/lossy.err")"
grep -q "ignoring SBATCH_PARTITION=hold" "$work/lossy.err" || fail "SBATCH_PARTITION is not said to be ignored"
grep -q "ignoring SBATCH_OPEN_MODE=truncate" "$work/lossy.err" || fail "SBATCH_OPEN_MODE is not said to be ignored"
name=$(squeue --noheader --jobs="$job6" --format=%j | head -n 1)
[ "$(squeue --noheader --name="$name" --format=%F | sort -u | wc -l)" -eq 1 ] ||
  fail "the lost submit made more than one job"
wait_job "$job6"
"$velltrace" farm status "$work/lossy" >"$work/status" ||
  fail "the job found in the queue did not render its frames: $(cat "$work/status")"
grep -q pending_submit "$work/lossy/l.farm/farm.json" && fail "the found job is still pending"
check_json "$work/lossy" '.frames.whole == 4 and .pending_submit == false and
  ([.tasks[].log] | all(startswith("'"$work/lossy/l.farm/logs/"'")))' \
  "the job of the lost answer is not whole, or its logs are not in the farm folder"

# The controller stopped while submit waits on it, longer than sbatch's
# MessageTimeout (2 s for these commands only): the answer is lost, the job is
# made once the controller goes on, and a second submit finds it in the queue
# by the comment written down, or refuses while that is unknown: the queue
# holds one job of the farm folder, never two.
sed 's/^SlurmctldTimeout=.*/&\nMessageTimeout=2/' "$SLURM_CONF" >"$work/slow.conf"
slow_submit() {
  SLURM_CONF=$work/slow.conf "$velltrace" farm submit --scene shot/scene.json \
    --output "$work/slow/s_####.png" --frames 0-3 --chunk 4 --partition farm
}
ctld=$(cluster_ctld_pid)
kill -STOP "$ctld" || die "cannot stop slurmctld"
slow_submit >"$work/slow.out" 2>"$work/slow.err" && fail "a submit the controller never answered succeeds"
kill -CONT "$ctld"
grep -q "Socket timed out" "$work/slow.err" || fail "the lost answer is not said: $(cat "$work/slow.err")"
jq -e '.pending_submit.comment' "$work/slow/s.farm/farm.json" >/dev/null ||
  fail "the submit whose answer was lost is not written down as pending"
slow_submit >"$work/slow.out" 2>"$work/slow.err" && fail "a second submit beside the first succeeds"
cat "$work/slow.err"
slow_jobs() {
  squeue --noheader --states=all --format='%F %Z' | awk -v d="$work/slow/s.farm" '$2 == d {print $1}' | sort -u
}
[ "$(slow_jobs | wc -l)" -eq 1 ] || fail "the queue holds $(slow_jobs | wc -l) jobs of one farm folder: $(squeue)"
check_json "$work/slow" '.pending_submit or ([.tasks[].job] | unique | length) == 1' \
  "the second submit neither took the first's job nor stayed pending"
wait_job "$(slow_jobs | head -n 1)"
check_json "$work/slow" '.frames.whole == 4' "the job of the lost answer did not render its frames"

# The array's throttle and a dependency reach Slurm as asked; cancel ends
# what is left of the job.
job7=$("$velltrace" farm submit --scene shot/scene.json --output "$work/held/h_####.png" \
  --frames 0-3 --chunk 1 --partition farm --max-running 1 --dependency "afterok:$job3") ||
  fail "a submit with --max-running and --dependency failed"
scontrol show job "$job7" >"$work/held.job"
grep -q "ArrayTaskThrottle=1" "$work/held.job" || fail "--max-running 1 is not the array's throttle"
grep -q "Dependency=afterok:${job3}" "$work/held.job" || fail "--dependency did not reach Slurm"
"$velltrace" farm cancel "$work/held" 2>"$work/cancel.err" ||
  fail "farm cancel failed: $(cat "$work/cancel.err")"
wait_job "$job7"
"$velltrace" farm status "$work/held" >"$work/status" && fail "farm status exits 0 after a cancel"
check_json "$work/held" '[.tasks[].state] | all(. == "CANCELLED" or . == "UNKNOWN")' \
  "the cancelled tasks are not CANCELLED"

echo "farm test done in ${SECONDS}s with $failures failures"
[ $failures -eq 0 ]
