"""What a user gets when the bus cannot be made or a frame cannot be sent."""
import json

import can
import pytest

from conftest import DEVICE, LIBRARY, SIMULATOR


@pytest.fixture
def empty_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


def register(home, *names):
    (home / ".passthru").mkdir(exist_ok=True)
    for name in names:
        (home / ".passthru" / f"{name}.json").write_text(json.dumps({"NAME": name, "FUNCTION_LIB": str(LIBRARY)}))


@pytest.mark.parametrize("registered, channel, error, text", [
    # A channel that names no device is a setting to mend...
    ((), None, can.CanInitializationError, r"no J2534 device is registered \(looked in .*\.passthru\)"),
    (("A", "B"), None, can.CanInitializationError, r"2 J2534 devices are registered \('A', 'B'\); name one"),
    (("A",), "nope", can.CanInitializationError, r"no J2534 device named 'nope' .*\(registered: 'A'\)"),
    # ...a library that cannot be loaded is an interface not available here.
    ((), "/no/such/libj2534.so", can.CanInterfaceNotImplementedError, r"cannot load /no/such/libj2534.so"),
    ((), str(SIMULATOR), can.CanInterfaceNotImplementedError,
     r"libusb_standin.so is no J2534 library: it does not export PassThruOpen"),
])
def test_no_usable_library(empty_home, registered, channel, error, text):
    register(empty_home, *registered)
    with pytest.raises(error, match=text) as raised:
        can.Bus(interface="j2534", channel=channel)
    # The two are python-can's distinct kinds, not one the other's subclass.
    assert isinstance(raised.value, can.CanInterfaceNotImplementedError) == (error is can.CanInterfaceNotImplementedError)


def test_a_file_that_is_no_library(empty_home):
    junk = empty_home / "junk.so"
    junk.write_bytes(b"not a shared object")
    with pytest.raises(can.CanInterfaceNotImplementedError, match=f"cannot load {junk}: .*"):
        can.Bus(interface="j2534", channel=str(junk))


# f_clock / (brp * (1 + tseg1 + tseg2)) = 250 kbit/s, in both python-can 4.1's and 4.6's BitTiming.
TIMING_250K = {"f_clock": 8_000_000, "brp": 2, "tseg1": 12, "tseg2": 3, "sjw": 1}


@pytest.mark.parametrize("settings, error, text", [
    ({"bitrate": 0}, ValueError, "bitrate 0 is not a CAN bit rate"),
    ({"bitrate": -500000}, ValueError, "bitrate -500000 is not a CAN bit rate"),
    ({"bitrate": 2_000_000}, ValueError, "bitrate 2000000 is not a CAN bit rate"),
    ({"bitrate": 500000, "timing": can.BitTiming(**TIMING_250K)}, can.CanInitializationError,
     "bitrate 500000 and timing's bit rate 250000 differ"),
    ({"fd": True}, can.CanInitializationError, "J2534 04.04 has no CAN FD channel"),
    ({"protocol": "ISO9141"}, can.CanInitializationError, "protocol 'ISO9141' is not supported"),
    ({"channel": "simulator"}, can.CanInitializationError, "no adapter simulator found .*J2534_SIMULATOR_DIR"),
])
def test_bad_settings(settings, error, text, adapter, monkeypatch):
    monkeypatch.setenv("J2534_SIMULATOR_DIR", "/no/such/build")
    settings.setdefault("channel", DEVICE)
    with pytest.raises(error, match=text):
        can.Bus(interface="j2534", **settings)
    assert adapter() == []  # refused before the adapter is opened


def test_timing_sets_the_bit_rate_and_unknown_settings_are_told(adapter):
    with pytest.warns(UserWarning, match="ignores the settings it does not know: bitrat, recieve_own_messages"):
        can.Bus(interface="j2534", channel=DEVICE, timing=can.BitTiming(**TIMING_250K), bitrat=125000,
                recieve_own_messages=True, single_handle=True).shutdown()
    assert "ato5 2048 250000 0" in adapter()


def test_the_simulator_refuses_a_rate_it_cannot_run(adapter):
    with pytest.raises(can.CanInitializationError, match="CAN at 33333 bit/s.*ERR_INVALID_BAUDRATE") as e:
        can.Bus(interface="j2534", channel=DEVICE, bitrate=33333)
    assert e.value.error_code == 0x19
    assert [line.split()[0] for line in adapter()] == ["ati", "ata", "ato5", "atz"]


def test_no_adapter_attached(child):
    # The library on the system's libusb, which finds no adapter here.
    result = child(f"import can; can.Bus(interface='j2534', channel={str(LIBRARY)!r})", simulator=False)
    assert result.returncode != 0
    assert "can.exceptions.CanInitializationError: cannot open libj2534.so" in result.stderr
    assert "PassThruOpen failed with ERR_DEVICE_NOT_CONNECTED" in result.stderr


@pytest.mark.parametrize("message, text", [
    (can.Message(arbitration_id=0x7DF, is_extended_id=False, is_remote_frame=True), "remote frames"),
    (can.Message(arbitration_id=0x7DF, is_extended_id=False, is_fd=True, data=bytes(12)), "CAN FD"),
    (can.Message(arbitration_id=0x800, is_extended_id=False), "ID 0x800 does not fit an 11-bit identifier"),
    (can.Message(arbitration_id=0x7DF, is_extended_id=False, data=bytes(9)), "at most 8 data bytes, not 9"),
])
def test_frames_that_cannot_be_sent(open_bus, adapter, message, text):
    bus = open_bus()
    with pytest.raises(can.CanOperationError, match=text):
        bus.send(message)
    assert not [line for line in adapter() if line.startswith("att")]


def test_a_send_that_times_out(open_bus, monkeypatch):
    bus = open_bus()
    monkeypatch.setattr(bus._api, "PassThruWriteMsgs", lambda channel, msg, count, timeout: 0x09)  # ERR_TIMEOUT
    with pytest.raises(can.CanTimeoutError, match="not send the frame within 50 ms") as e:
        bus.send(can.Message(arbitration_id=0x7DF, is_extended_id=False, data=[1]), timeout=0.05)
    assert e.value.error_code == 0x09


def test_a_failed_send_names_the_status_and_the_library_text(open_bus):
    bus = open_bus()
    bus._api.PassThruClose(bus._device_id)  # the adapter closed under the bus
    failure = r"PassThruWriteMsgs failed with ERR_DEVICE_NOT_CONNECTED: \S"
    with pytest.raises(can.CanOperationError, match=failure) as e:
        bus.send(can.Message(arbitration_id=0x7DF, is_extended_id=False, data=[1]))
    assert e.value.error_code == 8
