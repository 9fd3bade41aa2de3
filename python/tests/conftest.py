"""Runs the installed interface over the adapter simulator of a build.

J2534_BUILD names the build folder with libj2534.so and the simulator
(libusb_standin.so, a stand-in for libusb that the library finds first once
it is loaded globally). The simulator reads its J2534_SIM_* settings at
every channel connect, so each test sets its own.
"""
import ctypes
import json
import os
import pathlib
import subprocess
import sys

import pytest

BUILD = pathlib.Path(os.environ.get("J2534_BUILD", "build")).resolve()
LIBRARY = BUILD / "libj2534.so"
SIMULATOR = BUILD / "libusb_standin.so"
DEVICE = "J2534 Simulator"

if not LIBRARY.exists() or not SIMULATOR.exists():
    raise pytest.UsageError(f"J2534_BUILD={BUILD} has no libj2534.so and libusb_standin.so")


@pytest.fixture(scope="session", autouse=True)
def simulated_device(tmp_path_factory):
    """A home with the simulator's library registered, and the simulator loaded."""
    home = tmp_path_factory.mktemp("home")
    (home / ".passthru").mkdir()
    (home / ".passthru" / "simulator.json").write_text(json.dumps(
        {"NAME": DEVICE, "VENDOR": "j2534 project", "FUNCTION_LIB": str(LIBRARY), "CAN": True}))
    record = home / "adapter.log"
    os.environ["HOME"] = str(home)
    record.touch()
    os.environ["J2534_SIM_RECORD"] = str(record)  # read once, when the simulated adapter is made
    ctypes.CDLL(str(SIMULATOR), mode=ctypes.RTLD_GLOBAL)
    return home


@pytest.fixture
def adapter(simulated_device):
    """The commands the simulated adapter receives from now on, one a line."""
    record = simulated_device / "adapter.log"
    start = record.stat().st_size

    def commands():
        with open(record, "rb") as f:
            f.seek(start)
            return f.read().decode("latin-1").splitlines()
    return commands


@pytest.fixture
def sim(monkeypatch):
    """Sets the simulator's J2534_SIM_* settings for the next connect."""
    for name in ("TRAFFIC", "REPLAY", "FLOOD", "CLOCK_START", "FILTER_LIMIT"):
        monkeypatch.delenv("J2534_SIM_" + name, raising=False)

    def configure(**settings):
        for name, value in settings.items():
            monkeypatch.setenv("J2534_SIM_" + name.upper(), str(value))
    return configure


@pytest.fixture
def open_bus():
    """Makes buses through python-can's interface lookup and shuts them down after the test."""
    import can
    buses = []

    def make(**kwargs):
        kwargs.setdefault("channel", DEVICE)
        kwargs.setdefault("bitrate", 500000)
        bus = can.Bus(interface="j2534", **kwargs)
        buses.append(bus)
        return bus
    yield make
    for bus in buses:
        bus.shutdown()


def run_python(code_or_args, env=None, simulator=True, background=False):
    """Debian's interpreter of this environment (with the package installed) in a child process;
    in the background, a Popen with its output in pipes."""
    child_env = dict(os.environ)
    child_env.pop("LD_PRELOAD", None)
    if simulator:
        child_env["LD_PRELOAD"] = str(SIMULATOR)
    child_env.update(env or {})
    args = ["-c", code_or_args] if isinstance(code_or_args, str) else list(code_or_args)
    command = [sys.executable, *args]
    if background:
        return subprocess.Popen(command, env=child_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return subprocess.run(command, env=child_env, capture_output=True, text=True, timeout=60)


@pytest.fixture
def child():
    return run_python
