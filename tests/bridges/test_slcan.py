"""j2534 serve slcan with python-can's slcan interface (pyserial) on its
pseudo-terminal, and raw slcan commands through pyserial."""
import re
import signal
import subprocess
import time

import can
import serial

from conftest import RPM, receive, wait_for

# Frames the simulated bus carries after each connect: 11- and 29-bit.
TRAFFIC = "5:00:000007E80341 5:00:18DAF110AABB"


def open_bus(path, **kwargs):
    return can.Bus(interface="slcan", channel=path, sleep_after_open=0, **kwargs)


class Port:
    """The pseudo-terminal through pyserial: a command out, its answer back.
    Received frames (tIII.., TIIIIIIII..) may come between the answers at any
    time; they are kept apart, in order."""

    def __init__(self, path):
        self.serial = serial.Serial(path, timeout=2)
        self.frames = []

    def _token(self):
        out = b""
        while not out.endswith((b"\r", b"\a")):
            byte = self.serial.read(1)
            assert byte, f"no answer after {out!r}"
            out += byte
        return out.decode()

    def ask(self, command):
        self.serial.write(command.encode() + b"\r")
        while True:
            token = self._token()
            if token[0] not in "tT":
                return token
            self.frames.append(token)

    def frame(self):
        return self.frames.pop(0) if self.frames else self._token()

    def close(self):
        self.serial.close()


def test_obd_round_trip_and_29_bit_frames(bridge):
    b = bridge(["slcan"], TRAFFIC)
    bus = open_bus(b.lines[0], bitrate=500000)
    try:
        first = receive(bus, 2)
        assert [(m.arbitration_id, m.is_extended_id, bytes(m.data).hex()) for m in first] == [
            (0x7E8, False, "0341"), (0x18DAF110, True, "aabb")]
        bus.send(can.Message(arbitration_id=0x7DF, data=RPM, is_extended_id=False))
        answer = receive(bus, 1)
        assert answer and answer[0].arbitration_id == 0x7E8
        assert bytes(answer[0].data[:5]).hex() == "04410c1af8"  # 1726 rpm
        bus.send(can.Message(arbitration_id=0x18DB33F1, data=[2, 1, 0x0D], is_extended_id=True))
        b.wait_adapter("att5 7 256 #18DB33F102010D")
    finally:
        bus.shutdown()
    # python-can closes (C) then sets the rate and opens: one channel at 500 kbit/s.
    assert "ato5 2048 500000 0" in b.adapter()


def test_commands_answers_and_timestamps(bridge):
    b = bridge(["slcan"], TRAFFIC)
    port = Port(b.lines[0])
    try:
        assert re.fullmatch(r"V\d{4}\r", port.ask("V"))
        assert re.fullmatch(r"v\d{4}\r", port.ask("v"))
        serial_number = port.ask("N")
        assert re.fullmatch(r"N[0-9A-F]{4}\r", serial_number)
        assert port.ask("F") == "\a"  # status only while open
        for bad in ["X", "S9", "s0000", "s0010", "t8000", "t7E09", "t7E0100", "T2000000000", "t7E01GG", "Z2", "M123", "O1",
                    "x" * 200]:
            assert port.ask(bad) == "\a", bad
        assert port.ask("Z1") == "\r"
        assert port.ask("S6") == "\r"  # the refused S9 left no rate
        assert port.ask("O") == "\r"
        assert port.ask("O") == "\a"  # open already
        assert port.ask("S6") == "\a"  # no rate change while open
        frames = port.frame() + port.frame()
        stamped = re.fullmatch(r"t7E820341([0-9A-F]{4})\rT18DAF1102AABB([0-9A-F]{4})\r", frames)
        assert stamped, frames
        assert all(int(t, 16) < 60000 for t in stamped.groups())  # milliseconds within the minute
        assert port.ask("t7DF80201050000000000") == "z\r"
        assert re.fullmatch(r"t7E880341055A00000000[0-9A-F]{4}\r", port.frame())  # the coolant temperature
        assert port.ask("T18DB33F10") == "Z\r"
        assert port.ask("r7DF0") == "\a" and port.ask("R18DB33F18") == "\a"  # no remote frames in J2534
        assert port.ask("F") == "F00\r"
        assert port.ask("C") == "\r"
        assert port.ask("C") == "\a"
        # Listening only: frames come, sends are refused.
        assert port.ask("L") == "\r"
        assert port.ask("t7DF0") == "\a"
        assert port.ask("C") == "\r"
        assert port.ask("N") == serial_number  # the same device, the same number
    finally:
        port.close()
    assert "att5 12 0 #000007DF0201050000000000" in b.adapter()
    assert "att5 4 256 #18DB33F1" in b.adapter()


def atf_lines(adapter):
    return [line for line in adapter.splitlines() if line.startswith("atf")]


def test_acceptance_code_and_mask_become_pass_filters(bridge):
    b = bridge(["slcan"])
    port = Port(b.lines[0])
    try:
        # 11-bit ID 7E8 in code bits 31..21, its bits compared (mask 0), the rest any.
        assert port.ask("M%08X" % (0x7E8 << 21)) == "\r"
        assert port.ask("m001FFFFF") == "\r"
        assert port.ask("O") == "\r"
        assert port.ask("M00000000") == "\a"  # not while open
        assert port.ask("C") == "\r"
        # Everything passes again: one filter of zeros.
        assert port.ask("mFFFFFFFF") == "\r"
        assert port.ask("O") == "\r"
    finally:
        port.close()
    b.wait_adapter("atc5\n")
    filters = atf_lines(b.adapter())
    assert filters == [
        "atf5 1 0 4 #000007FF000007E8",                 # 11-bit: mask 7FF, pattern 7E8
        "atf5 1 256 4 #1FFC00001FA00000",               # 29-bit: code and mask bits 31..3
        "atf5 1 0 4 #0000000000000000",
    ], filters


def test_bit_rates_by_code_and_timing_registers(bridge):
    b = bridge(["slcan"])
    port = Port(b.lines[0])
    try:
        assert port.ask("S9") == "\a"      # no such code
        assert port.ask("O") == "\a"       # nor any rate now to open at
        assert port.ask("s0000") == "\a"   # timing that gives no whole rate: 16 MHz / 2 / 3 quanta
        assert port.ask("s031C") == "\r"   # SJA1000 at 16 MHz: 125 kbit/s
        assert port.ask("O") == "\r"
        assert port.ask("C") == "\r"
        assert port.ask("S8") == "\r"
        assert port.ask("O") == "\r"
    finally:
        port.close()
    b.wait_adapter("ato5 2048 1000000 0")
    assert "ato5 2048 125000 0" in b.adapter()
    assert b.adapter().count("ato") == 2


def test_python_can_at_a_rate_refused_never_opens(bridge):
    b = bridge(["slcan"])
    bus = open_bus(b.lines[0], bitrate=83300)  # python-can's S9, which it does not check
    try:
        bus.send(can.Message(arbitration_id=0x7DF, data=RPM, is_extended_id=False))
        assert bus.recv(0.3) is None
    finally:
        bus.shutdown()
    time.sleep(0.2)
    assert "ato" not in b.adapter() and "att" not in b.adapter()


def test_can_logger_records_the_bus(bridge, tmp_path):
    b = bridge(["slcan", "--link", str(tmp_path / "slcan0")], TRAFFIC)
    log = tmp_path / "bus.log"
    logger = subprocess.Popen(["/usr/bin/python3", "-m", "can.logger", "-i", "slcan", "-c", str(tmp_path / "slcan0"),
                               "-b", "500000", "-f", str(log), "--sleep-after-open=0"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    b.wait_adapter("ato5")
    time.sleep(1.5)  # the traffic follows the connect within some 25 ms; the logger's reads, a little later
    logger.send_signal(signal.SIGINT)
    _, err = logger.communicate(timeout=20)
    frames = [(m.arbitration_id, m.is_extended_id, bytes(m.data).hex()) for m in can.LogReader(str(log))]
    assert frames == [(0x7E8, False, "0341"), (0x18DAF110, True, "aabb")], err


def test_client_leaving_ends_the_bridge(bridge, tmp_path):
    link = tmp_path / "slcan0"
    b = bridge(["slcan", "--link", str(link)])
    assert link.is_symlink() and str(link.resolve()) == b.lines[0]
    port = Port(str(link))
    assert port.ask("O") == "\r"
    port.close()
    assert b.process.wait(timeout=10) == 0  # disconnected and closed on its own
    assert b.adapter().rstrip().endswith("atc5\natz")
    assert not link.exists()


def test_garbage_leaves_the_session_working(bridge):
    import random
    b = bridge(["slcan"])
    port = Port(b.lines[0])
    rng = random.Random(7)
    try:
        assert port.ask("O") == "\r"
        junk = bytes(rng.randrange(256) for _ in range(200000))
        port.serial.write(junk)
        port.serial.write(b"\r")
        time.sleep(0.5)
        port.serial.reset_input_buffer()
        assert port.ask("F") in ("F00\r", "F08\r")
        assert port.ask("C") in ("\r",)
        assert port.ask("V")[0] == "V"
    finally:
        port.close()


def test_frames_the_client_does_not_read_are_counted(bridge):
    b = bridge(["slcan"], env={"J2534_SIM_FLOOD": "150000"})
    port = Port(b.lines[0])
    try:
        port.serial.write(b"O\r")
        b.wait_adapter("ato5")
        wait_for(lambda: "frames lost" in b.stderr(), 20, "the loss said")
        # Read what came through until the flood is over, then ask.
        port.serial.timeout = 0.5
        while port.serial.read(1 << 16):
            pass
        port.serial.timeout = 2
        assert port.ask("F") == "F08\r"  # data overrun
        assert port.ask("F") == "F00\r"  # said once
    finally:
        port.close()
    assert "the client did not read them in time" in b.stderr()


def test_an_overflowing_library_queue_is_counted(bridge):
    # A receive queue of 20 messages in the library, and a burst of 5,000.
    b = bridge(["slcan"], env={"J2534_SIM_FLOOD": "5000", "J2534_RX_QUEUE_LIMIT": "20"})
    port = Port(b.lines[0])
    try:
        port.serial.write(b"O\r")
        wait_for(lambda: "the library's receive queue overflowed" in b.stderr(), 20, "the loss said")
        port.serial.timeout = 0.5
        while port.serial.read(1 << 16):
            pass
        port.serial.timeout = 2
        assert port.ask("F") == "F08\r"
    finally:
        port.close()
    lost = re.search(r"slcan: (\d+) frames lost in all: the library's receive queue overflowed", b.stderr())
    assert lost and 0 < int(lost.group(1)) < 5000, b.stderr()
