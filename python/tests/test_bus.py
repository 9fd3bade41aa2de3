"""The bus over the simulated adapter, through python-can's own entry points."""
import enum
import gc
import pathlib
import threading
import time
from importlib.metadata import entry_points

import can
import pytest

import can_j2534

# Bus traffic after each connect: an 11-bit frame, a 29-bit one and another 11-bit one.
TRAFFIC = "5:00:000007E8034101AA 5:00:18DAF1100341 5:00:00000123BEEF"
RECEIVED = [(0x7E8, False, b"\x03\x41\x01\xaa"), (0x18DAF110, True, b"\x03\x41"), (0x123, False, b"\xbe\xef")]
# Records that are no frames: a start of message and a transmit indication.
NO_FRAMES = "6:80:000007E8 6:10:000007E0"
OBD_ANSWER = (0x7E8, False, bytes.fromhex("04410C1AF8000000"))
OBD_ANSWER_29 = (0x18DAF110, True, bytes.fromhex("04410C1AF8000000"))


def drain(bus, quiet=0.5):
    """Every message until the bus has been quiet for a while."""
    got = []
    while (msg := bus.recv(timeout=quiet)) is not None:
        got.append(msg)
    return got


def test_python_can_finds_the_installed_interface():
    (entry,) = [e for e in entry_points(group="can.interface") if e.name == "j2534"]
    assert entry.value == "can_j2534:J2534Bus" and entry.dist.name == "python-can-j2534"
    assert can.interfaces.BACKENDS["j2534"] == ("can_j2534", "J2534Bus")
    # The installed copy, not the source tree beside these tests.
    assert pathlib.Path(can_j2534.__file__).parents[1] != pathlib.Path(__file__).parents[1]


@pytest.mark.parametrize("extended", [False, True])
@pytest.mark.parametrize("echo", [False, True])
def test_round_trip(open_bus, sim, adapter, extended, echo):
    sim(traffic=f"{TRAFFIC} {NO_FRAMES}")
    bus = open_bus(receive_own_messages=echo)
    sent = can.Message(arbitration_id=0x18DB33F1 if extended else 0x7DF, is_extended_id=extended,
                       data=[0x02, 0x01, 0x0C, 0, 0, 0, 0, 0])
    bus.send(sent)
    got = drain(bus)

    received = [(m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in got if m.is_rx]
    echoes = [m for m in got if not m.is_rx]
    # The simulated engine control unit answers the OBD request at its own address.
    assert sorted(received) == sorted(RECEIVED + [OBD_ANSWER_29 if extended else OBD_ANSWER])
    assert {m.channel for m in got} == {"can0"}
    if echo:
        assert [(m.arbitration_id, m.is_extended_id, m.data) for m in echoes] == [
            (sent.arbitration_id, extended, sent.data)]
    else:
        assert echoes == []
    assert "ato5 2048 500000 0" in adapter()  # CAN_ID_BOTH: 11- and 29-bit frames alike
    assert f"ats5 3 {int(echo)}" in adapter()  # LOOPBACK
    att = [line for line in adapter() if line.startswith("att")]
    assert att == [f"att5 12 {256 if extended else 0} #{sent.arbitration_id:08X}02010C0000000000"]


@pytest.mark.parametrize("filters, masks, ids", [
    # An 11-bit filter also asks the upper ID bits to be 0, so that no 29-bit ID passes it.
    ([{"can_id": 0x7E8, "can_mask": 0x7FF, "extended": False}], ["1FFFFFFF000007E8"], {0x7E8}),
    ([{"can_id": 0x18DAF110, "can_mask": 0x1FFFFF00, "extended": True},
      {"can_id": 0x100, "can_mask": 0x700, "extended": False}],
     ["1FFFFF0018DAF100", "1FFFFF0000000100"], {0x18DAF110, 0x123}),
    # Without 'extended' a filter matches both kinds of ID: python-can filters.
    ([{"can_id": 0x123, "can_mask": 0x7FF}], None, {0x123}),
])
def test_filters(open_bus, sim, adapter, filters, masks, ids):
    sim(traffic=TRAFFIC)
    bus = open_bus(can_filters=filters)
    got = drain(bus)
    atf = [line for line in adapter() if line.startswith("atf")]
    if masks:
        assert "software" not in bus.channel_info
        assert atf == [f"atf5 1 {256 if f['extended'] else 0} 4 #{m}" for f, m in zip(filters, masks)]
    else:
        assert "filters in software" in bus.channel_info
        assert atf == ["atf5 1 0 4 #0000000000000000", "atf5 1 256 4 #0000000000000000"]
    # The simulated adapter filters as an adapter does: only the frames asked for arrive.
    assert {m.arbitration_id for m in got} == ids


def test_filters_the_adapter_refuses_fall_back_to_software(open_bus, sim, adapter):
    sim(traffic=TRAFFIC, filter_limit=2)
    filters = [{"can_id": i, "can_mask": 0x7FF, "extended": False} for i in (0x7E8, 0x7E9, 0x123)]
    bus = open_bus(can_filters=filters)
    assert "the adapter took 2 of 3 filters" in bus.channel_info
    assert "ERR_EXCEEDED_LIMIT" in bus.channel_info
    assert {m.arbitration_id for m in drain(bus)} == {0x7E8, 0x123}
    # Back to the adapter once it can hold them all.
    bus.set_filters(filters[:1])
    assert "software" not in bus.channel_info
    assert [line for line in adapter() if line.startswith("atk")] == ["atk5 -1", "atk5 -1", "atk5 -1"]


def test_notifier_receives_while_another_thread_sends(open_bus):
    bus = open_bus(receive_own_messages=True)
    reader = can.BufferedReader()
    notifier = can.Notifier(bus, [reader], timeout=0.05)
    count = 300

    def send_all():
        for i in range(count):
            bus.send(can.Message(arbitration_id=0x600 + i % 16, is_extended_id=False, data=i.to_bytes(2, "big")))
    senders = [threading.Thread(target=send_all) for _ in range(2)]
    for t in senders:
        t.start()
    for t in senders:
        t.join(30)
    got = []
    deadline = time.monotonic() + 30
    while len(got) < 2 * count and time.monotonic() < deadline:
        if (msg := reader.get_message(0.5)) is not None:
            got.append(msg)
    notifier.stop()
    assert len(got) == 2 * count
    assert sorted(int.from_bytes(m.data, "big") for m in got) == sorted(list(range(count)) * 2)
    assert all(not m.is_rx for m in got)
    assert all(a.timestamp <= b.timestamp for a, b in zip(got, got[1:]))


def test_send_periodic_tester_present(open_bus, adapter):
    bus = open_bus()
    tester_present = can.Message(arbitration_id=0x7E0, is_extended_id=False, data=[0x02, 0x3E, 0x80, 0, 0, 0, 0, 0])
    task = bus.send_periodic(tester_present, 0.1)
    time.sleep(1.0)
    task.stop()
    time.sleep(0.3)
    sent = [line for line in adapter() if line == "att5 12 0 #000007E0023E800000000000"]
    # Ten at 100 ms; a loaded machine may fall a little behind, never ahead.
    assert 5 <= len(sent) <= 12
    time.sleep(0.3)
    assert len([line for line in adapter() if line.startswith("att")]) == len(sent)


def test_timestamps_stay_monotonic_across_a_counter_wrap(open_bus, sim):
    sim(clock_start=(1 << 32) - 800_000)  # 0.8 s before the 32-bit counter wraps
    bus = open_bus(receive_own_messages=True)
    request = can.Message(arbitration_id=0x7DF, is_extended_id=False, data=[0x02, 0x01, 0x0D, 0, 0, 0, 0, 0])
    answers, echoes = [], []
    started = time.time()
    while time.time() - started < 1.6:
        bus.send(request)
        while (msg := bus.recv(timeout=0.05)) is not None:
            (answers if msg.is_rx else echoes).append(msg.timestamp)
    stamps = sorted(answers + echoes)
    assert bus._clock.wraps == 1
    assert len(answers) >= 5
    assert all(a <= b for a, b in zip(answers, answers[1:]))
    # Wall-clock seconds: near the time of the test, spread as the frames were.
    assert started - 1 < stamps[0] and stamps[-1] < time.time() + 1
    assert 0.5 < answers[-1] - answers[0] < 10


def test_device_listing_info_flush_and_shutdown(open_bus, adapter):
    assert can.detect_available_configs("j2534") == [{"interface": "j2534", "channel": "J2534 Simulator"}]
    bus = open_bus(channel=None)  # the one registered device
    assert "J2534 Simulator" in bus.channel_info and "firmware 2.4.1" in bus.channel_info
    assert bus.state == can.BusState.ACTIVE
    bus.flush_tx_buffer()
    bus.shutdown()
    bus.shutdown()
    commands = [line.split()[0] for line in adapter()]
    assert commands.count("atc5") == 1 and commands.count("atz") == 1
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.send(can.Message(arbitration_id=0x7DF, is_extended_id=False))
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.recv(0)


def test_garbage_collection_warns_and_closes_the_device(adapter, caplog):
    bus = can.Bus(interface="j2534", channel="J2534 Simulator")
    del bus
    gc.collect()
    assert "J2534Bus was not properly shut down" in caplog.text
    assert "atz" in adapter()
    can.Bus(interface="j2534", channel="J2534 Simulator").shutdown()  # the device is free again


def test_newer_python_can_api(monkeypatch, adapter):
    """What python-can 4.3 and later add: the bus's CAN protocol, and the
    base class's own warning at collection, which the bus leaves to it."""
    class CanProtocol(enum.Enum):
        CAN_20 = 0
    collected = []
    monkeypatch.setattr(can, "CanProtocol", CanProtocol, raising=False)
    monkeypatch.setattr(can.BusABC, "__del__", lambda self: (collected.append(self.channel_info), self.shutdown()),
                        raising=False)
    bus = can.Bus(interface="j2534", channel="J2534 Simulator")
    assert bus._can_protocol is CanProtocol.CAN_20
    del bus
    gc.collect()
    assert len(collected) == 1 and "atz" in adapter()


def test_typed_package():
    assert (pathlib.Path(can_j2534.__file__).parent / "py.typed").is_file()


OBD_REQUEST = can.Message(arbitration_id=0x7DF, is_extended_id=False, data=[0x02, 0x01, 0x0C, 0, 0, 0, 0, 0])


def test_timestamps_are_never_later_than_the_hand_over(open_bus, sim):
    sim(traffic="5:00:000007E8034101AA")
    bus = open_bus()
    time.sleep(1.0)  # the traffic waits in the library, read late
    assert bus.recv(1.0).arbitration_id == 0x7E8
    for _ in range(3):
        sent = time.time()
        bus.send(OBD_REQUEST)
        answer = bus.recv(1.0)
        handed_over = time.time()
        assert answer is not None and answer.arbitration_id == 0x7E8
        assert sent - 0.05 < answer.timestamp <= handed_over


def test_echoes_carry_their_send_times(open_bus):
    bus = open_bus(receive_own_messages=True)
    sent, echoes = [], []
    for i in range(4):
        if i:
            time.sleep(0.3)
        before = time.time()
        bus.send(can.Message(arbitration_id=0x600, is_extended_id=False, data=[i]))
        sent.append((before, time.time()))
        echo = bus.recv(1.0)
        assert echo is not None and not echo.is_rx and echo.data == bytes([i])
        echoes.append(echo.timestamp)
    for (before, after), stamp in zip(sent, echoes):
        assert before <= stamp <= after
    assert all(b - a > 0.2 for a, b in zip(echoes, echoes[1:]))


@pytest.mark.parametrize("attempt", range(3))
def test_shutdown_ends_promptly_under_a_waiting_recv_and_a_busy_sender(open_bus, attempt):
    bus = open_bus()
    outcomes = []

    def receive():
        try:
            while True:
                bus.recv(None)
        except can.CanOperationError as e:
            outcomes.append(str(e))

    def send():
        try:
            while True:
                bus.send(can.Message(arbitration_id=0x600, is_extended_id=False, data=[1]))
        except can.CanOperationError as e:
            outcomes.append(str(e))
    threads = [threading.Thread(target=receive)] + [threading.Thread(target=send) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    started = time.monotonic()
    bus.shutdown()
    took = time.monotonic() - started
    for t in threads:
        t.join(10)
    # 200 ms on an idle machine; only a starved lock takes seconds.
    assert took < 2.0
    assert not any(t.is_alive() for t in threads)
    assert outcomes == ["the J2534 bus is shut down"] * 3


@pytest.mark.parametrize("end", ["shutdown", "close"])
def test_a_new_bus_starts_with_nothing_from_before(open_bus, end):
    first = open_bus()
    first.send(OBD_REQUEST)
    if end == "shutdown":
        first.shutdown()  # the answer comes 2 ms after the request
    else:
        time.sleep(0.1)  # the answer waits in the library's queue, which a close leaves as it is
        first._api.PassThruClose(first._device_id)  # as a program that ended without disconnecting
        first._connected = first._opened = False
    second = open_bus()
    assert second.recv(0.3) is None


def test_state_is_active_and_cannot_be_passive(open_bus):
    bus = open_bus()
    assert bus.state == can.BusState.ACTIVE
    bus.state = can.BusState.ACTIVE
    with pytest.raises(can.CanOperationError, match="always active"):
        bus.state = can.BusState.PASSIVE


def test_a_recorded_bus_replayed_by_the_simulator(open_bus, sim, tmp_path):
    log_file = tmp_path / "bus.log"
    log_file.write_text("(1700000000.000000) can0 7E8#0441\n"
                        "(1700000000.050000) can0 18DAF110#01020304\n"
                        "(1700000000.250000) can0 123#BEEF\n")
    sim(replay=log_file)
    bus = open_bus()
    got = drain(bus)
    assert [(m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in got] == [
        (0x7E8, False, b"\x04\x41"), (0x18DAF110, True, b"\x01\x02\x03\x04"), (0x123, False, b"\xbe\xef")]
    # The log's spacing, on the adapter's clock.
    assert [round(b.timestamp - a.timestamp, 4) for a, b in zip(got, got[1:])] == [0.05, 0.2]


def test_iso_tp_by_hand_on_a_can_channel(open_bus):
    """What can-isotp does over python-can: a single-frame request, the first
    frame of the answer, the tester's flow control, the consecutive frames."""
    bus = open_bus(can_filters=[{"can_id": 0x7E8, "can_mask": 0x7FF, "extended": False}])

    def to_ecu(*data):
        bus.send(can.Message(arbitration_id=0x7E0, is_extended_id=False, data=bytes(data).ljust(8, b"\0")))

    to_ecu(0x03, 0x22, 0xF1, 0x90)
    first = bus.recv(1.0)
    assert first.data[:2] == b"\x10\x14" and bus.recv(0.2) is None  # waits for the flow control
    to_ecu(0x30, 0x00, 0x00)
    consecutive = [bus.recv(1.0), bus.recv(1.0)]
    payload = first.data[2:] + b"".join(m.data[1:] for m in consecutive)
    assert [m.data[0] for m in consecutive] == [0x21, 0x22]
    assert payload[:20] == b"\x62\xF1\x90J2534SIMVIN000001"
    to_ecu(0x02, 0x3E, 0x00)  # TesterPresent
    assert bus.recv(1.0).data == b"\x02\x7E\x00\x00\x00\x00\x00\x00"
    to_ecu(0x02, 0x3E, 0x80)  # with the suppress bit
    assert bus.recv(0.2) is None


def test_back_to_back_through_the_echo(open_bus):
    """python-can's back-to-back checks on one bus: what is sent comes back
    as its echo, field by field, in order, with timestamps that follow the sends."""
    bus = open_bus(receive_own_messages=True)
    sent = [can.Message(arbitration_id=0x1FFFFFFF if i % 2 else 0x7FF, is_extended_id=bool(i % 2),
                        data=bytes(range(i))) for i in range(9)]
    for msg in sent:
        bus.send(msg)
        time.sleep(0.01)
    got = [bus.recv(1.0) for _ in sent]
    for a, b in zip(sent, got):
        assert b is not None and not b.is_rx and b.channel == "can0"
        assert (b.arbitration_id, b.is_extended_id, b.dlc, bytes(b.data)) == (a.arbitration_id, a.is_extended_id,
                                                                              a.dlc, bytes(a.data))
        assert not (b.is_remote_frame or b.is_error_frame or b.is_fd)
    gaps = [b.timestamp - a.timestamp for a, b in zip(got, got[1:])]
    assert all(gap >= 0.009 for gap in gaps)
    assert bus.recv(0.1) is None


def test_periodic_sends_end_with_their_duration_and_at_shutdown(open_bus, adapter):
    bus = open_bus()
    frame = can.Message(arbitration_id=0x7E0, is_extended_id=False, data=[0x02, 0x3E, 0x80, 0, 0, 0, 0, 0])
    bus.send_periodic(frame, 0.05, duration=0.3)
    bus.send_periodic(can.Message(arbitration_id=0x7E1, is_extended_id=False, data=[1]), 0.05)
    time.sleep(0.6)
    bus.shutdown()  # stops the task that has no end
    sent = [line for line in adapter() if line.startswith("att")]
    assert 1 <= sum(line.endswith("#000007E0023E800000000000") for line in sent) <= 8
    time.sleep(0.2)
    assert [line for line in adapter() if line.startswith("att")] == sent
