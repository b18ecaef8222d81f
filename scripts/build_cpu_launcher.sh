#!/usr/bin/env bash
# Compiler and linker launcher for measurement builds: runs the step under
# /usr/bin/time and appends "user sys wall output" to $ORLUME_CPU_LOG, which
# scripts/build_figures.py reads. Configure with
#   -DCMAKE_CXX_COMPILER_LAUNCHER=scripts/build_cpu_launcher.sh (and C, and
#   -DCMAKE_CXX_LINKER_LAUNCHER=... for links).
out=unknown
prev=""
for arg in "$@"; do
  if [[ "$prev" == "-o" ]]; then out=$arg; fi
  prev=$arg
done
log=${ORLUME_CPU_LOG:-/dev/null}
exec /usr/bin/time -a -o "$log" -f "%U %S %e $out" "$@"
