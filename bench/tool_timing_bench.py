#!/usr/bin/python3
"""The j2534 tool's timing, end to end: `send --every 10 --count 500`,
`send --every 1 --count 2000` and
`replay` of a log with gaps of 0.2 ms to 20 ms, run over the adapter
simulator with j2534-spy between the tool and the library, whose records
date every PassThruWriteMsgs call (before_us, a monotonic clock).

    bench/tool_timing_bench.py [BUILD]     (default: build)

J2534_BENCH_TOOL=PATH measures another build of the tool (with its own
library beside it); the spy is BUILD's.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def write_times(tool, library, spy, args, log):
    env = dict(os.environ, J2534_SPY_TARGET=library, J2534_SPY_LOG=log)
    subprocess.run([tool, "--simulator", "--library", spy] + args, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times = []
    with open(log) as f:
        for line in f:
            r = json.loads(line)
            if r.get("call") == "PassThruWriteMsgs":
                times.append(r["before_us"])
    return times


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    tool = os.environ.get("J2534_BENCH_TOOL", os.path.join(build, "j2534"))
    library = os.path.join(os.path.dirname(os.path.abspath(tool)), "libj2534.so.3")
    spy = os.path.join(build, "libj2534-spy.so")
    with tempfile.TemporaryDirectory() as scratch:
        times = write_times(tool, library, spy, ["send", "CAN", "7DF#01", "--every", "10", "--count", "500"],
                            os.path.join(scratch, "send.jsonl"))
        intervals = [(b - a) / 1000 for a, b in zip(times, times[1:])]
        lag = [(t - times[0]) / 1000 - 10 * i for i, t in enumerate(times)]
        print("send --every 10 --count 500: %d intervals, p50 %.3f ms, p99 %.3f ms, min %.3f ms, "
              "under 9.5 ms: %d; lag behind the schedule p99 %.3f ms, max %.3f ms"
              % (len(intervals), quantile(intervals, 0.5), quantile(intervals, 0.99), min(intervals),
                 sum(1 for i in intervals if i < 9.5), quantile(lag, 0.99), max(lag)))

        times = write_times(tool, library, spy, ["send", "CAN", "7DF#01", "--every", "1", "--count", "2000"],
                            os.path.join(scratch, "send1.jsonl"))
        intervals = [(b - a) / 1000 for a, b in zip(times, times[1:])]
        print("send --every 1 --count 2000: %d intervals, p50 %.3f ms, p99 %.3f ms, back to back (under 0.2 ms): %d"
              % (len(intervals), quantile(intervals, 0.5), quantile(intervals, 0.99),
                 sum(1 for i in intervals if i < 0.2)))

        # 1000 frames: gaps of 0.2, 1 and 20 ms in turn.
        gaps = [0.0002, 0.001, 0.02] * 333 + [0.0002]
        log = os.path.join(scratch, "replay.log")
        at = 100.0
        offsets = []
        with open(log, "w") as f:
            for i, gap in enumerate(gaps):
                f.write("(%.6f) can0 123#%04X\n" % (at, i))
                offsets.append((at - 100.0) * 1000)
                at += gap
        times = write_times(tool, library, spy, ["replay", log], os.path.join(scratch, "replay.jsonl"))
        deviation = [(t - times[0]) / 1000 - o for t, o in zip(times, offsets)]
        short = [(b - a) / 1000 for a, b, g in zip(times, times[1:], gaps) if g == 0.0002]
        print("replay of 1000 frames (gaps 0.2/1/20 ms): deviation from the log's schedule p50 %.3f ms, "
              "p99 %.3f ms, max %.3f ms; the 0.2 ms gaps kept as p50 %.3f ms, min %.3f ms"
              % (quantile(deviation, 0.5), quantile(deviation, 0.99), max(deviation),
                 statistics.median(short), min(short)))


main()
