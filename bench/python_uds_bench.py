#!/usr/bin/python3
"""Round trips of UDS requests through can_j2534.UdsConnection, end to end
through the production library, against the simulated engine control unit
(which answers 2 ms after a request, as its bus would).

    PYTHONPATH=python /usr/bin/python3 bench/python_uds_bench.py [BUILD_DIR] [ROUNDS]

Reports the median and the slowest round trip of a single-frame request
(TesterPresent, 3E 00 -> 7E 00) and of the VIN (ReadDataByIdentifier F190,
a 20-byte answer that ISO 15765 carries in three frames).
"""
import os
import statistics
import sys
import time

build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
os.environ["J2534_SIMULATOR_DIR"] = build

from can_j2534 import UdsConnection  # noqa: E402

REQUESTS = [("single frame (3E 00)", b"\x3E\x00", b"\x7E\x00"),
            ("VIN (22 F1 90)", b"\x22\xF1\x90", b"\x62\xF1\x90J2534SIMVIN000001")]

with UdsConnection("simulator", 0x7E0, 0x7E8) as connection:
    for name, request, answer in REQUESTS:
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            connection.send(request)
            got = connection.wait_frame(timeout=2, exception=True)
            times.append(time.perf_counter() - start)
            assert got == answer, got
        print(f"{name:22} median {statistics.median(times) * 1e3:6.2f} ms, slowest {max(times) * 1e3:6.2f} ms "
              f"({rounds} round trips)")
