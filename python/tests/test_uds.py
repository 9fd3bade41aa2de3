"""UdsConnection, udsoncan's connection interface, over the simulated engine control unit."""
import threading
import time

import pytest

import can
from can_j2534 import TimeoutException, UdsConnection

from conftest import DEVICE

VIN = b"J2534SIMVIN000001"


@pytest.fixture
def uds():
    """Opens connections and closes them after the test."""
    made = []

    def make(txid=0x7E0, rxid=0x7E8, **kwargs):
        connection = UdsConnection(kwargs.pop("channel", DEVICE), txid, rxid, **kwargs)
        made.append(connection)
        return connection.open()
    yield make
    for connection in made:
        connection.close()


@pytest.mark.parametrize("txid, rxid, extended, padding, flags", [
    (0x7E0, 0x7E8, False, None, 0),
    (0x7E0, 0x7E8, False, 0, 0x40),      # ISO15765_FRAME_PAD
    (0x18DA10F1, 0x18DAF110, True, None, 0x100),  # CAN_29BIT_ID
])
def test_requests_and_responses(uds, adapter, txid, rxid, extended, padding, flags):
    connection = uds(txid, rxid, extended=extended, padding=padding)
    assert connection.is_open()
    exchanges = [
        (b"\x22\xF1\x90", b"\x62\xF1\x90" + VIN),          # ReadDataByIdentifier: a multi-frame answer
        (b"\x10\x03", b"\x50\x03\x00\x32\x01\xF4"),         # DiagnosticSessionControl, extended session
        (b"\x3E\x00", b"\x7E\x00"),                         # TesterPresent
        (b"\x22\xF1\x91", b"\x7F\x22\x31"),                 # negative response: requestOutOfRange
    ]
    for request, response in exchanges:
        connection.send(request)
        assert connection.wait_frame(timeout=2, exception=True) == response
    commands = adapter()
    assert f"ato6 {flags & 0x100} 500000 0" in commands
    # The flow-control filter: a full mask, the response ID as pattern, the request ID for flow control.
    assert f"atf6 3 {flags} 4 #FFFFFFFF{rxid:08X}{txid:08X}" in commands
    assert f"att6 7 {flags} #{txid:08X}22F190" in commands


def test_response_pending_then_the_answer(uds):
    connection = uds()
    connection.specific_send(b"\x31\x01\x02\x03")
    assert connection.specific_wait_frame(2) == b"\x7F\x31\x78"
    assert connection.specific_wait_frame(2) == b"\x71\x01\x02\x03"


@pytest.mark.parametrize("txid, rxid, payload", [
    (0x7E0, 0x7E8, b"\x3E\x80"),  # TesterPresent with the suppress bit: no answer
    (0x7E1, 0x7E9, b"\x3E\x00"),  # no control unit at this address
])
def test_no_answer_is_a_time_out(uds, txid, rxid, payload):
    connection = uds(txid, rxid)
    connection.send(payload)
    started = time.monotonic()
    with pytest.raises(TimeoutException, match="timeout=0.3"):
        connection.specific_wait_frame(timeout=0.3)
    assert time.monotonic() - started >= 0.3
    assert connection.wait_frame(timeout=0.1) is None  # udsoncan's way: None unless exception=True


def test_empty_rxqueue_drops_what_came_and_close_ends(uds, adapter):
    connection = uds()
    connection.send(b"\x3E\x00")
    time.sleep(0.1)
    connection.empty_rxqueue()
    with pytest.raises(TimeoutException):
        connection.specific_wait_frame(timeout=0.1)
    connection.close()
    assert not connection.is_open()
    assert [line.split()[0] for line in adapter()][-2:] == ["atc6", "atz"]
    with pytest.raises(can.CanOperationError, match="not open"):
        connection.send(b"\x3E\x00")


def test_a_context_manager_as_udsoncan_uses_it(adapter):
    with UdsConnection(DEVICE, 0x7E0, 0x7E8) as connection:
        connection.send(b"\x22\xF1\x90")
        assert connection.wait_frame(2) == b"\x62\xF1\x90" + VIN
    assert not connection.is_open()
    assert "atz" in adapter()


@pytest.mark.parametrize("kwargs, text", [
    ({"txid": 0x800}, "txid 2048 does not fit a 11-bit identifier"),
    ({"rxid": 0x20000000, "extended": True}, "rxid 536870912 does not fit a 29-bit identifier"),
    ({"padding": 0xAA}, "pads with 0x00 only"),
    ({"bitrate": 0}, "bitrate 0 is not a bit rate"),
])
def test_bad_settings(kwargs, text):
    settings = {"txid": 0x7E0, "rxid": 0x7E8, **kwargs}
    with pytest.raises(ValueError, match=text):
        UdsConnection(DEVICE, **settings)


def test_payload_sizes(uds):
    connection = uds()
    for payload in (b"", bytes(4096)):
        with pytest.raises(ValueError, match="1 to 4095 bytes"):
            connection.specific_send(payload)


def test_close_ends_a_waiting_read_promptly(uds):
    connection = uds()
    outcome = []

    def wait():
        try:
            connection.specific_wait_frame(timeout=None)
        except can.CanOperationError as e:
            outcome.append(str(e))
    reader = threading.Thread(target=wait)
    reader.start()
    time.sleep(0.2)
    started = time.monotonic()
    connection.close()
    reader.join(10)
    assert time.monotonic() - started < 2.0  # a slice of 50 ms; only a starved lock takes seconds
    assert outcome == [f"{connection.name} is not open"]
