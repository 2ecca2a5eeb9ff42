# Sourced by the build and test scripts: `phase <name> <command...>` runs one step and prints
# its wall-clock and CPU time (user + system of the step and everything it started) as
#   ci-phase: <name>  wall <s> s  cpu <s> s
# scripts/ci-budget.sh collects these lines into its table.

# CPU seconds (user + system) of this shell's finished children, from the file that
# `times` wrote. `times` itself must run in this very shell: inside a command substitution it
# would run in a new process and read that process's zero.
_phase_cpu() {
  awk 'NR == 2 { s = 0
        for (i = 1; i <= 2; i++) { split($i, a, "m"); sub("s", "", a[2]); s += a[1] * 60 + a[2] }
        printf "%.1f", s }' "$1"
}

phase() {
  local name=$1; shift
  local w0 c0 w1 c1 rc=0 f
  f=$(mktemp)
  times >"$f"; w0=$(date +%s.%N); c0=$(_phase_cpu "$f")
  "$@" || rc=$?
  times >"$f"; w1=$(date +%s.%N); c1=$(_phase_cpu "$f")
  rm -f "$f"
  awk -v n="$name" -v w0="$w0" -v w1="$w1" -v c0="$c0" -v c1="$c1" -v rc="$rc" \
    'BEGIN { printf "ci-phase: %-22s wall %7.1f s  cpu %7.1f s%s\n", n, w1 - w0, c1 - c0,
             rc ? "  (failed)" : "" }'
  return "$rc"
}
