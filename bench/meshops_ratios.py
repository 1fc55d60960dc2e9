#!/usr/bin/env python3
"""Runs bench_meshops with interleaved repetitions and prints each operation's
median time and its ratio to one smoothing pass (BM_SmoothOnePass) on the same
kind of mesh (full:0 bare, full:1 with every per-node array), measured in the
same run. Usage: meshops_ratios.py BUILD/bench_meshops [FILTER] [REPS]"""
import collections
import json
import statistics
import subprocess
import sys

exe = sys.argv[1]
flt = sys.argv[2] if len(sys.argv) > 2 else '.'
reps = sys.argv[3] if len(sys.argv) > 3 else '9'
args = [exe, '--benchmark_filter=(' + flt + ')|BM_SmoothOnePass', '--benchmark_repetitions=' + reps,
        '--benchmark_enable_random_interleaving=true', '--benchmark_format=json']
out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
times = collections.defaultdict(list)
cpu = collections.defaultdict(list)
for b in json.loads(out)['benchmarks']:
    if b.get('run_type') == 'iteration':
        # "BM_Op/full:1/iterations:5" -> ("BM_Op", "full:1")
        parts = [p for p in b['run_name'].split('/') if not p.startswith('iterations:')]
        key = (parts[0], parts[1] if len(parts) > 1 else '')
        times[key].append(b['real_time'])
        cpu[key].append(b['cpu_time'])
print(f'{"":44s} {"median":>8s}     ratio  (min, max)            cpu ratio')
for kind in sorted({k for _, k in times}):
    base = statistics.median(times[('BM_SmoothOnePass', kind)])
    cpuBase = statistics.median(cpu[('BM_SmoothOnePass', kind)])
    rows = [(n, t) for (n, k), t in times.items() if k == kind]
    for name, t in sorted(rows, key=lambda kv: statistics.median(kv[1])):
        m = statistics.median(t)
        c = statistics.median(cpu[(name, kind)]) / cpuBase
        label = f'{name}/{kind}'
        print(f'{label:44s} {m:8.1f} ms  x{m / base:5.2f}  (min {min(t):.1f}, max {max(t):.1f})  x{c:5.2f}')
