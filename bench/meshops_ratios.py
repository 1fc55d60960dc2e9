#!/usr/bin/env python3
"""Runs bench_meshops with interleaved repetitions and prints each operation's
median time and its ratio to one smoothing pass (BM_SmoothOnePass) measured in
the same run. Usage: meshops_ratios.py BUILD/bench_meshops [FILTER] [REPS]"""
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
        times[b['run_name'].split('/')[0]].append(b['real_time'])
        cpu[b['run_name'].split('/')[0]].append(b['cpu_time'])
base = statistics.median(times['BM_SmoothOnePass'])
cpuBase = statistics.median(cpu['BM_SmoothOnePass'])
print(f'{"":36s} {"median":>8s}     ratio  (min, max)            cpu ratio')
for name, t in sorted(times.items(), key=lambda kv: statistics.median(kv[1])):
    m = statistics.median(t)
    c = statistics.median(cpu[name]) / cpuBase
    print(f'{name:36s} {m:8.1f} ms  x{m / base:5.2f}  (min {min(t):.1f}, max {max(t):.1f})  x{c:5.2f}')
