#!/usr/bin/env python3
"""Runs a benchmark program and prints, per group, each benchmark's median
time over the median time of the group's references, from the same run;
after "|" the same for the CPU time of the benchmark's own thread.

A group is the part of a name before the first "/"; its references are the
benchmarks whose second part starts with "Reference".

  bench/ratios.py build/bench/io_read_bench --benchmark_repetitions=9

Repetitions are interleaved at random, so that a slow moment of the shared
machine falls on every benchmark alike.
"""
import json
import statistics
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program, args = sys.argv[1], sys.argv[2:]
    if not any(a.startswith("--benchmark_repetitions") for a in args):
        args.append("--benchmark_repetitions=9")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([program, *args, "--benchmark_enable_random_interleaving=true",
                        "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL)
        data = json.load(open(out.name))

    times, cpus, items = {}, {}, {}
    for run in data["benchmarks"]:
        if run.get("run_type") != "iteration" or run.get("error_occurred"):
            continue
        # The run name carries the fixed settings ("/iterations:3/real_time").
        name = "/".join(p for p in run["run_name"].split("/")
                        if not p.startswith(("iterations:", "real_time", "repeats:")))
        times.setdefault(name, []).append(run["real_time"])
        cpus.setdefault(name, []).append(run["cpu_time"])
        if "items_per_second" in run:
            items.setdefault(name, []).append(1e9 / run["items_per_second"])

    groups = {}
    for name in times:
        groups.setdefault(name.split("/")[0], []).append(name)
    for group, names in groups.items():
        refs = [n for n in names if n.split("/", 1)[-1].startswith("Reference")]
        print(f"{group}:")
        for name in names:
            median = statistics.median(times[name])
            line = f"  {name:32} median {median:10.2f} {data['benchmarks'][0]['time_unit']}"
            if name in items:
                line += f"  {statistics.median(items[name]):8.1f} ns/item"
            for ref in refs:
                if ref != name:
                    line += f"  {median / statistics.median(times[ref]):6.2f}x {ref.split('/', 1)[1]}"
            cpu = statistics.median(cpus[name])
            line += f"  | cpu {cpu:9.2f}"
            for ref in refs:
                if ref != name:
                    line += f" {cpu / statistics.median(cpus[ref]):5.2f}x"
            print(line + f"  (n={len(times[name])})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
