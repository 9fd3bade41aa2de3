"""The bus through the remote client library (libj2534-remote) and j2534d
over the simulator: an owner, and a listen-only bus in another process that
receives the same frames and cannot send."""
import os
import subprocess
import time

import can
import pytest

from conftest import BUILD, run_python

DAEMON = BUILD / "j2534d"
CLIENT = BUILD / "libj2534-remote.so"
TRAFFIC = "5:00:000007E8034101AA 5:00:18DAF1100341 5:00:00000123BEEF"

LISTENER = f"""
import can
bus = can.Bus(interface="j2534", channel={str(CLIENT)!r}, listen_only=True)
try:
    bus.send(can.Message(arbitration_id=0x7E0, data=b"\\x01", is_extended_id=False))
except can.CanOperationError as e:
    print("refused:", e, flush=True)
print("ready", flush=True)
for _ in range(3):
    msg = bus.recv(timeout=10)
    print(f"{{msg.arbitration_id:X}} {{msg.is_extended_id}} {{msg.data.hex()}}" if msg else "none", flush=True)
bus.shutdown()
"""


@pytest.fixture
def daemon(tmp_path, monkeypatch):
    if not DAEMON.exists() or not CLIENT.exists():
        pytest.fail(f"J2534_BUILD={BUILD} has no j2534d and libj2534-remote.so")
    socket = tmp_path / "j2534d.sock"
    env = dict(os.environ, J2534_SIM_TRAFFIC=TRAFFIC)
    env.pop("LD_PRELOAD", None)
    process = subprocess.Popen([str(DAEMON), "--simulator", "--listen", f"unix:{socket}"], env=env,
                               stderr=subprocess.PIPE, text=True)
    for _ in range(500):
        if socket.exists():
            break
        time.sleep(0.01)
    monkeypatch.setenv("J2534_REMOTE", f"unix:{socket}")
    monkeypatch.delenv("J2534_REMOTE_LISTEN", raising=False)
    yield process
    process.terminate()
    assert process.wait(timeout=20) == 0, process.stderr.read()


def test_a_listener_receives_what_the_owner_receives(daemon, open_bus):
    listener = run_python(LISTENER, simulator=False, background=True)
    assert listener.stdout.readline().startswith("refused: a listen-only bus sends nothing")
    assert listener.stdout.readline() == "ready\n"
    owner = open_bus(channel=str(CLIENT))
    owned = []
    while len(owned) < 3 and (msg := owner.recv(timeout=5)) is not None:
        owned.append(f"{msg.arbitration_id:X} {msg.is_extended_id} {msg.data.hex()}")
    assert owned == ["7E8 False 034101aa", "18DAF110 True 0341", "123 False beef"]
    out, err = listener.communicate(timeout=30)
    assert out.splitlines() == owned, err
