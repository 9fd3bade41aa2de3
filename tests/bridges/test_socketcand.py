"""j2534 serve socketcand with python-can's socketcand interface, and raw
socketcand elements over TCP."""
import re
import socket
import time

import can
import pytest

from conftest import RPM, receive, wait_for



def serve_with(bridge, options, traffic="", env=None):
    b = bridge(["socketcand", "--listen", "127.0.0.1:0", *options], traffic, env)
    host, port = re.fullmatch(r"listening on (.+):(\d+)", b.lines[0]).groups()
    return b, host, int(port)


def serve(bridge, traffic="", env=None):
    return serve_with(bridge, [], traffic, env)


def open_bus(host, port):
    return can.Bus(interface="socketcand", host=host, port=port, channel="can0")


class Client:
    """A raw TCP client reading whole elements."""

    def __init__(self, host, port, receive_buffer=None):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:  # before the connect, which settles the window
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.socket.settimeout(5)
        self.socket.connect((host, port))
        self.buffer = b""

    def element(self):
        while b">" not in self.buffer:
            data = self.socket.recv(65536)
            assert data, f"closed after {self.buffer!r}"
            self.buffer += data
        end = self.buffer.index(b">") + 1
        text, self.buffer = self.buffer[:end].decode().strip(), self.buffer[end:]
        return text

    def ask(self, text):
        self.socket.sendall(text.encode())
        return self.element()

    def closed(self):
        """True once the server has closed the connection (what it sent before is read)."""
        try:
            while True:
                data = self.socket.recv(65536)
                if not data:
                    return True
                self.buffer += data
        except (ConnectionResetError, socket.timeout):
            return False


def test_round_trips_with_python_can(bridge):
    b, host, port = serve(bridge)
    bus = open_bus(host, port)
    try:
        bus.send(can.Message(arbitration_id=0x7DF, data=RPM, is_extended_id=False))
        answer = receive(bus, 1)
        assert answer and answer[0].arbitration_id == 0x7E8
        assert bytes(answer[0].data[:5]).hex() == "04410c1af8"
        assert abs(answer[0].timestamp - time.time()) < 60  # the wall clock's seconds
        bus.send(can.Message(arbitration_id=0x18DB33F1, data=[2, 1, 0x0D], is_extended_id=True))
        b.wait_adapter("att5 7 256 #18DB33F102010D")
    finally:
        bus.shutdown()
    assert "ato5 2048 500000 0" in b.adapter()
    b.wait_adapter("atc5")  # the last client gone, the bus is disconnected


def test_two_clients_and_one_that_vanishes(bridge):
    b, host, port = serve(bridge)
    first = open_bus(host, port)
    # A raw client too: it sees what python-can sends, the ECU's answer, and
    # python-can sees what it sends.
    raw = Client(host, port)
    try:
        assert raw.element() == "< hi >"
        assert raw.ask("< open can0 >") == "< ok >"
        assert raw.ask("< rawmode >") == "< ok >"
        # A third client opens, starts reading and vanishes mid-element.
        gone = Client(host, port)
        gone.element()
        gone.socket.sendall(b"< open can0 >< rawmode >< send 7D")
        gone.socket.close()
        first.send(can.Message(arbitration_id=0x7DF, data=RPM, is_extended_id=False))
        seen = [raw.element() for _ in range(2)]
        assert re.fullmatch(r"< frame 7DF \d+\.\d{6} 02010C0000000000 >", seen[0]), seen
        assert re.fullmatch(r"< frame 7E8 \d+\.\d{6} 04410C1AF8000000 >", seen[1]), seen
        answer = receive(first, 1)  # python-can sees the answer, not its own send
        assert answer and answer[0].arbitration_id == 0x7E8
        raw.socket.sendall(b"< send 18DB33F1 3 2 1 d >")
        other = receive(first, 1)
        assert other and (other[0].arbitration_id, bytes(other[0].data).hex()) == (0x18DB33F1, "02010d")
    finally:
        first.shutdown()
        raw.socket.close()
    b.wait_adapter("att5 7 256 #18DB33F102010D")
    assert b.adapter().count("ato") == 1  # one channel for all clients


def test_elements_answers_and_bounds(bridge):
    b, host, port = serve(bridge)
    c = Client(host, port)
    assert c.element() == "< hi >"
    assert c.ask("< echo >") == "< echo >"
    assert c.ask("< rawmode >").startswith("< error")  # no bus open
    assert c.ask("< open can9 >").startswith("< error")
    for bad in ["< send 800 1 0 >", "< send 7DF 9 0 0 0 0 0 0 0 0 0 >", "< send 7DF 2 1 >", "< send 123456789 0 >",
                "< send 20000000 0 >", "< add 0 0 7DF 0 >", "< add 0 999 7DF 0 >", "< frobnicate >", "<>", "< send 7DF 1 100 >"]:
        assert c.ask(bad).startswith("< error"), bad
    assert c.ask("< open can0 >") == "< ok >"
    assert c.ask("< open can0 >").startswith("< error")
    assert c.ask("garbage< echo >").startswith("< error")
    assert c.element() == "< echo >"
    # Cyclic sends in bcm mode, timed here, every 10 ms.
    c.socket.sendall(b"< add 0 10000 7E0 2 3E 0 >")
    wait_for(lambda: b.adapter().count("att5 6 0 #000007E03E00") >= 5, 20, "five cyclic sends")
    c.socket.sendall(b"< update 7E0 2 3E 80 >")
    b.wait_adapter("att5 6 0 #000007E03E80", 20)
    c.socket.sendall(b"< delete 7E0 >")
    assert c.ask("< echo >") == "< echo >"  # answered after the delete: no more sends
    settled = b.adapter().count("att5")
    time.sleep(0.1)
    assert b.adapter().count("att5") == settled
    assert c.ask("< delete 7E0 >").startswith("< error")
    # An element beyond the bound: refused and the connection closed.
    c.socket.sendall(b"< send " + b"0" * 300)
    assert c.element().startswith("< error")
    assert c.closed()
    # The session goes on for others.
    d = Client(host, port)
    assert d.element() == "< hi >"


def test_many_connections_opened_and_dropped(bridge):
    b, host, port = serve(bridge)
    listener = Client(host, port)  # holds the bus open meanwhile
    assert listener.element() == "< hi >"
    assert listener.ask("< open can0 >") == "< ok >"
    for i in range(10000):
        s = socket.create_connection((host, port), timeout=5)
        if i % 3 == 0:
            s.sendall(b"< open can0 >< rawmode >< send 7DF 1 ")  # and gone mid-element
        elif i % 3 == 1:
            s.sendall(bytes(range(256)))
        s.close()
    assert listener.ask("< echo >") == "< echo >"
    # At most 64 at once: the rest are told and closed.
    extra = [Client(host, port) for _ in range(70)]
    answers = [e.element() for e in extra]
    assert answers.count("< hi >") == 63 and answers.count("< error too many clients >") == 7, answers
    for e in extra:
        e.socket.close()
    assert b.adapter().count("ato") == 1


def test_discovery_beacon(bridge):
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("", 42000))
    listener.settimeout(5)
    b, host, port = serve_with(bridge, ["--beacon"])
    try:
        beacon = listener.recv(2000).decode()
    except socket.timeout:
        pytest.skip("no broadcast reaches this machine's own port 42000")
    finally:
        listener.close()
    assert re.fullmatch(r'<CANBeacon name="[^"]*" type="SocketCAN" description="[^"]*"><URL>can://%s:%d</URL>'
                        r'<Bus name="can0"/></CANBeacon>' % (re.escape(host), port), beacon), beacon


def test_slow_client_losses_are_counted(bridge):
    b, host, port = serve(bridge, env={"J2534_SIM_FLOOD": "300000"})
    c = Client(host, port, receive_buffer=4096)
    assert c.element() == "< hi >"
    c.socket.sendall(b"< open can0 >< rawmode >")  # raw before the flood that follows the connect is over
    wait_for(lambda: "frames lost" in b.stderr(), 30, "the loss said")
    c.socket.close()
    wait_for(lambda: "frames were dropped for it" in b.stderr(), 10, "the client's losses said")


def test_an_overflowing_library_queue_is_said(bridge):
    b, host, port = serve(bridge, env={"J2534_SIM_FLOOD": "5000", "J2534_RX_QUEUE_LIMIT": "20"})
    c = Client(host, port)
    assert c.element() == "< hi >"
    c.socket.sendall(b"< open can0 >< rawmode >")
    wait_for(lambda: "the library's receive queue overflowed" in b.stderr(), 20, "the loss said")
