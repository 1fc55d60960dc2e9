#!/usr/bin/env python3
"""Runs every case of bench_polygonizer in a fresh process (REPS times each,
cases interleaved) and prints per case the median particles/s, its ratio to
the OpenVDB pipeline on the same scene and thread count, the process CPU
time of the build and its ratio to OpenVDB's (steadier than wall time on a
busy machine), cpu/wall and the peak resident memory the build added (and
its ratio to OpenVDB's).
A run depends on the one before it (a process that follows a smaller one
finds fewer of the freed pages still warm), so each scene and thread count's
cases run side by side, OpenVDB's next to ours, in turned order every other
round: use an even REPS.
Usage: polygonizer_ratios.py BUILD/bench_polygonizer [REPS] [FILTER]"""
import collections
import json
import statistics
import subprocess
import sys

exe = sys.argv[1]
reps = int(sys.argv[2]) if len(sys.argv) > 2 else 1
flt = sys.argv[3] if len(sys.argv) > 3 else '.'
names = subprocess.run([exe, '--benchmark_list_tests', '--benchmark_filter=' + flt], capture_output=True,
                       text=True, check=True).stdout.split()


def key(name):
    """(scene, threads) of a case."""
    parts = dict(p.split(':') for p in name.split('/')[1:] if ':' in p)
    return parts.get('scene'), parts.get('all')


# OpenVDB's case first in each group, then ours in their listed order.
order = sorted(names, key=lambda n: (key(n), not n.startswith('BM_Vdb'), names.index(n)))
runs = collections.defaultdict(list)
for r in range(reps):
    for name in (order if r % 2 == 0 else order[::-1]):
        out = subprocess.run([exe, '--benchmark_filter=^' + name.replace('/', '/') + '$', '--benchmark_format=json'],
                             capture_output=True, text=True, check=True).stdout
        for b in json.loads(out)['benchmarks']:
            if b.get('run_type') == 'iteration' and not b.get('error_occurred'):
                runs[name].append(b)


def med(name, counter):
    """The median of a counter over the runs (NaN where a build lacks it)."""
    return statistics.median(b.get(counter, float('nan')) for b in runs[name])


vdb = {key(n): n for n in runs if n.startswith('BM_VdbParticlesToMesh')}
modes = {'0': 'defaults', '1': 'surfacing only', '2': 'defaults + passes'}
print(f'{"case":52s} {"particles/s":>12s} {"x VDB":>6s} {"cpu s":>7s} {"VDB/cpu":>7s} {"cpu/wall":>8s} '
      f'{"peak+ MB":>9s} {"x VDB":>6s}')
for name in sorted(runs, key=lambda n: (key(n), n)):
    rate, mem = med(name, 'particles/s'), med(name, 'peakAdded_MB')
    ref = vdb.get(key(name))
    ratio = rate / med(ref, 'particles/s') if ref else float('nan')
    memRatio = mem / med(ref, 'peakAdded_MB') if ref else float('nan')
    cpu = med(name, 'cpu_s')
    cpuRatio = med(ref, 'cpu_s') / cpu if ref and cpu > 0 else float('nan')
    label = name.split('/iterations')[0]
    if name.startswith('BM_Polygonizer'):
        label += '  (' + modes.get(name.split('mode:')[1].split('/')[0], '?') + ')'
    print(f'{label:52s} {rate / 1e3:10.0f} k {ratio:6.2f} {cpu:7.2f} {cpuRatio:7.2f} {med(name, "cpu/wall"):8.2f} '
          f'{mem:9.0f} {memRatio:6.2f}')
