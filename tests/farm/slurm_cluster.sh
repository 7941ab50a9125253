# shellcheck shell=bash
# A Slurm cluster on this machine, for the farm tests: munge with a key of its
# own, slurmctld and one slurmd per node (n1, n2, ...: each its own port, spool
# folder and log) on a generated slurm.conf, every file in one temporary
# folder, talking on loopback. Sourced by a test:
#   cluster_check          prints why a cluster cannot start here, or nothing
#   cluster_start DIR [CPUS [PARTITIONS [NODES]]]
#                          starts NODES nodes (1) of CPUS CPUs each (4) in DIR
#                          (made private); exports SLURM_CONF. The first
#                          partition is up and the default, the others are
#                          down (jobs wait there) until updated.
#   cluster_node_pid NODE  the process id of that node's slurmd
#   cluster_ctld_pid       the process id of slurmctld
#   cluster_stop           cancels every job, stops the daemons, removes DIR
# Daemons run in the foreground as children of the test, so its clean-up (and,
# inside a PID namespace, the kernel) ends them whatever happens.

cluster_dir=""
cluster_pids=()
cluster_ctld=""
declare -A cluster_node_pids=()

cluster_check() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "a test cluster runs its daemons as root, and this is uid $(id -u)"
    return
  fi
  local tool
  for tool in munged slurmctld slurmd sbatch squeue scontrol scancel jq; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed (scripts/install-deps installs slurm-wlm, munge and jq)"
      return
    fi
  done
}

# A TCP port on loopback that nothing listens on.
cluster_free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Htln "sport = :$port" 2>/dev/null)" ]; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Waits up to $1 seconds for the command after it to succeed.
cluster_wait() {
  local end_at=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$end_at" ] && return 1
    sleep 0.2
  done
}

cluster_log_tail() {
  local f
  for f in "$cluster_dir"/munged.log "$cluster_dir"/slurmctld.log "$cluster_dir"/slurmd.*.log; do
    [ -f "$f" ] || continue
    echo "---- $f" >&2
    tail -n 20 "$f" >&2
  done
}

cluster_start() {
  cluster_dir=$1
  local cpus=${2:-4}
  local partitions=${3:-farm}
  local nodes=${4:-1}
  local host
  host=$(hostname -s)
  mkdir -p "$cluster_dir/munge" "$cluster_dir/state"
  : >"$cluster_dir/plugstack.conf"  # none of the machine's SPANK plug-ins
  chmod 700 "$cluster_dir" "$cluster_dir/munge"
  # A key made for this cluster alone, readable by its owner only.
  (umask 077 && head -c 1024 /dev/urandom >"$cluster_dir/munge.key")
  chmod 0400 "$cluster_dir/munge.key"
  local socket=$cluster_dir/munge/munge.socket
  munged --foreground --force --socket="$socket" --key-file="$cluster_dir/munge.key" \
    --pid-file="$cluster_dir/munge/munged.pid" --log-file="$cluster_dir/munged.log" \
    --seed-file="$cluster_dir/munge/munged.seed" >"$cluster_dir/munged.out" 2>&1 &
  cluster_pids+=($!)
  if ! cluster_wait 10 test -S "$socket"; then
    echo "munged did not start" >&2
    cluster_log_tail
    return 1
  fi

  local attempt
  for attempt in 1 2 3; do
    local ctld_port
    ctld_port=$(cluster_free_port) || return 1
    cat >"$cluster_dir/slurm.conf" <<CONF
ClusterName=velltrace-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$cluster_dir/state
SlurmdSpoolDir=$cluster_dir/spool.%n
SlurmctldPidFile=$cluster_dir/slurmctld.pid
SlurmdPidFile=$cluster_dir/slurmd.%n.pid
SlurmctldLogFile=$cluster_dir/slurmctld.log
SlurmdLogFile=$cluster_dir/slurmd.%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SwitchType=switch/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$cluster_dir/jobcomp.log
PlugStackConfig=$cluster_dir/plugstack.conf
ReturnToService=2
SlurmdParameters=config_overrides
SchedulerType=sched/backfill
SlurmctldTimeout=30
SlurmdTimeout=30
MinJobAge=600
KillWait=5
CONF
    # Every node on this machine, each slurmd on a port of its own.
    local n port
    for ((n = 1; n <= nodes; n++)); do
      port=$(cluster_free_port) || return 1
      echo "NodeName=n$n NodeHostname=localhost NodeAddr=127.0.0.1 Port=$port CPUs=$cpus" \
        "RealMemory=1024 State=UNKNOWN" >>"$cluster_dir/slurm.conf"
      mkdir -p "$cluster_dir/spool.n$n"
    done
    local p state=UP default=YES
    for p in $partitions; do
      echo "PartitionName=$p Nodes=n[1-$nodes] Default=$default MaxTime=INFINITE State=$state" \
        >>"$cluster_dir/slurm.conf"
      state=DOWN default=NO
    done
    export SLURM_CONF=$cluster_dir/slurm.conf
    slurmctld -D -i -f "$SLURM_CONF" >"$cluster_dir/slurmctld.out" 2>&1 &
    local started=($!)
    cluster_ctld=$!
    for ((n = 1; n <= nodes; n++)); do
      slurmd -D -N "n$n" -f "$SLURM_CONF" >"$cluster_dir/slurmd.n$n.out" 2>&1 &
      started+=($!)
      cluster_node_pids[n$n]=$!
    done
    cluster_pids+=("${started[@]}")
    if cluster_wait 30 cluster_nodes_idle "$nodes"; then
      return 0
    fi
    # Most likely a port taken between the check and the bind: try others.
    echo "the cluster did not come up (attempt $attempt)" >&2
    cluster_log_tail
    kill "${started[@]}" 2>/dev/null
    wait "${started[@]}" 2>/dev/null
    cluster_pids=("${cluster_pids[0]}")  # munged stays
  done
  return 1
}

cluster_nodes_idle() {
  # One line a node and partition: each node counted once.
  [ "$(sinfo -h -N -o '%N %T' 2>/dev/null | sort -u | grep -c ' idle$')" -ge "$1" ]
}

cluster_ctld_pid() {
  echo "$cluster_ctld"
}

cluster_node_pid() {
  echo "${cluster_node_pids[$1]:-}"
}

cluster_stop() {
  [ -n "$cluster_dir" ] || return 0
  if [ -n "${SLURM_CONF:-}" ]; then
    scancel --quiet --full --user=root 2>/dev/null
    cluster_wait 15 test -z "$(squeue -h 2>/dev/null)"
  fi
  local i
  for ((i = ${#cluster_pids[@]} - 1; i >= 0; i--)); do
    kill "${cluster_pids[i]}" 2>/dev/null
  done
  for i in "${cluster_pids[@]}"; do
    wait "$i" 2>/dev/null
  done
  cluster_pids=()
  rm -rf "$cluster_dir"
  cluster_dir=""
}
