#!/usr/bin/python3
"""Frames/s of J2534Bus.recv in a loop, end to end through the production
library, against the simulated adapter flooding the IN side with CAN frames.

    PYTHONPATH=python /usr/bin/python3 bench/python_recv_bench.py [BUILD_DIR] [FRAMES] [ROUNDS]

Each round connects (the simulator then hands over FRAMES numbered frames
at once), receives them all with recv(), checks their order, and
disconnects; the median round is reported, beside the same loop through
ctypes alone (PassThruReadMsgs of 64, no can.Message) to show what python-can's
message objects cost.
"""
import ctypes
import os
import statistics
import sys
import time

build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build")
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3

os.environ["J2534_SIM_FLOOD"] = str(frames)
ctypes.CDLL(os.path.join(build, "libusb_standin.so"), mode=ctypes.RTLD_GLOBAL)

from can_j2534 import J2534Bus  # noqa: E402
from can_j2534 import passthru as pt  # noqa: E402

library = os.path.join(build, "libj2534.so")


def with_recv():
    bus = J2534Bus(channel=library)
    try:
        first = bus.recv(timeout=10)
        start = time.perf_counter()
        expected, disorder = 1, 0
        for _ in range(frames - 1):
            msg = bus.recv(timeout=10)
            disorder += int.from_bytes(msg.data[:4], "big") != expected
            expected += 1
        seconds = time.perf_counter() - start
        assert first is not None and disorder == 0, f"{disorder} frames out of order"
        return (frames - 1) / seconds
    finally:
        bus.shutdown()


def with_ctypes_only():
    bus = J2534Bus(channel=library)
    try:
        api, channel = bus._api, bus._channel_id
        buffer = (pt.PASSTHRU_MSG * 64)()
        count = ctypes.c_ulong(1)
        api.PassThruReadMsgs(channel, buffer, ctypes.byref(count), 10_000)  # the flood has begun
        assert count.value == 1
        start, got = time.perf_counter(), 0
        while got < frames - 1:
            count.value = 64
            api.PassThruReadMsgs(channel, buffer, ctypes.byref(count), 0)
            got += count.value
        return got / (time.perf_counter() - start)
    finally:
        bus.shutdown()


recv_rates = [with_recv() for _ in range(rounds)]
ctypes_rates = [with_ctypes_only() for _ in range(rounds)]
print(f"recv() loop:            {statistics.median(recv_rates):>12,.0f} frames/s "
      f"(rounds: {', '.join(f'{r:,.0f}' for r in recv_rates)})")
print(f"ReadMsgs(64) by ctypes: {statistics.median(ctypes_rates):>12,.0f} frames/s "
      f"(rounds: {', '.join(f'{r:,.0f}' for r in ctypes_rates)})")
