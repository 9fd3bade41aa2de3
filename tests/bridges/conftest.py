"""A j2534 bridge run as a user runs it: the tool over the adapter
simulator, in a folder of its own (no registered devices), the commands that
reach the adapter recorded to a file."""
import os
import signal
import subprocess
import time

import pytest

TOOL = os.environ.get("J2534_TOOL", "build/j2534")


# An OBD-II request for the engine speed; the simulated ECU answers on 7E8.
RPM = [0x02, 0x01, 0x0C, 0, 0, 0, 0, 0]


def receive(bus, count, seconds=5.0):
    """Up to count messages from a python-can bus, within seconds."""
    got, end = [], time.monotonic() + seconds
    while len(got) < count and time.monotonic() < end:
        m = bus.recv(0.2)
        if m is not None:
            got.append(m)
    return got


def wait_for(predicate, seconds=10.0, what="the condition"):
    """Polls predicate until it is true; fails after seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class Bridge:
    """One bridge process; its first line of output is where it serves."""

    def __init__(self, folder, args, traffic="", env=None):
        self.folder = folder
        self.record = folder / "adapter"
        env = dict(os.environ, HOME=str(folder), J2534_SIM_RECORD=str(self.record), J2534_SIM_TRAFFIC=traffic,
                   **(env or {}))
        self.err = open(folder / "err", "w+")
        self.process = subprocess.Popen([TOOL, "--simulator", "serve", *args], stdout=subprocess.PIPE,
                                        stderr=self.err, text=True, env=env)
        self.lines = [self.process.stdout.readline().strip()]
        assert self.lines[0], self.stderr()

    def stderr(self):
        self.err.flush()
        return (self.folder / "err").read_text()

    def adapter(self):
        return self.record.read_text() if self.record.exists() else ""

    def wait_adapter(self, text, seconds=10.0):
        return wait_for(lambda: text in self.adapter(), seconds, f"{text!r} at the adapter")

    def stop(self, sig=signal.SIGTERM):
        """Ends the bridge, which must leave the adapter closed and exit 0."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        status = self.process.wait(timeout=20)
        return status

    def check_clean_end(self, status):
        err = self.stderr()
        assert status == 0, err
        for bad in ("ERROR: AddressSanitizer", "runtime error", "ThreadSanitizer", "LeakSanitizer"):
            assert bad not in err, err
        adapter = self.adapter()
        assert not adapter or adapter.rstrip().endswith("atz"), adapter  # the device closed last, if opened


@pytest.fixture
def bridge(tmp_path):
    """bridge(args, traffic) starts one; each is stopped and checked at the end."""
    started = []

    def start(args, traffic="", env=None):
        b = Bridge(tmp_path, args, traffic, env)
        started.append(b)
        return b

    yield start
    for b in started:
        b.check_clean_end(b.stop())
