"""The pieces that need no adapter: time-stamps, DLL bitness, Windows discovery."""
import struct
import sys
import types

import pytest

from can_j2534 import devices
from can_j2534.timestamps import Timestamps

TOP = (1 << 32) - 1


def stamps(records):
    """Timestamps of (counter, host time at hand-over) records, handed over
    in batches: records sharing a hand-over time came in one read."""
    clock, out, batch = Timestamps(), [], []
    for i, (raw, handed_over) in enumerate(records):
        batch.append(clock.counter(raw, handed_over))
        if i + 1 == len(records) or records[i + 1][1] != handed_over:
            out += [clock.at_counter(us) for us in batch]
            batch = []
    return clock, out


@pytest.mark.parametrize("records, expected", [
    # Read at once: the spacing of the counter, the last record at its hand-over.
    ([(1_000_000, 100.0), (1_500_000, 100.0), (3_000_000, 100.0)], [98.0, 98.5, 100.0]),
    # The first read came 2 s late: later records, read at once, move the anchor back.
    ([(1_000_000, 102.0), (3_000_000, 102.05), (4_000_000, 103.05)], [102.0, 102.05, 103.05]),
    # Across the wrap: the counter goes round and time goes on.
    ([(TOP - 99_999, 100.0), (TOP, 100.0), (1, 100.1), (200_000, 100.3)], [99.900001, 100.0, 100.000002, 100.200001]),
    # An older record does not move time back.
    ([(5_000_000, 100.0), (6_000_000, 101.0), (5_500_000, 101.0), (6_100_000, 101.1)], [100.0, 101.0, 101.0, 101.1]),
])
def test_timestamps_are_never_later_than_their_hand_over(records, expected):
    clock, got = stamps(records)
    assert got == pytest.approx(expected, abs=1e-6)
    assert all(a <= b for a, b in zip(got, got[1:]))
    assert all(stamp <= handed_over + 1e-9 for stamp, (_, handed_over) in zip(got, records))


def test_two_wraps_seen_through_records_less_than_half_the_range_apart():
    raws = [TOP - 9, 1 << 30, 1 << 31, (1 << 31) + (1 << 30), 10, 20]
    clock, got = stamps([(raw, 1e6 + i * 1100.0) for i, raw in enumerate(raws)])
    assert clock.wraps == 2 and got[-1] - got[0] == pytest.approx(((1 << 32) + 30) / 1e6)


def test_host_times_join_the_timeline_without_going_back():
    clock = Timestamps()
    clock.counter(2_000_000, 50.0)
    assert clock.at_counter(2_000_000) == 50.0
    assert clock.at_host(49.0) == 50.0  # an echo sent before: not before what was handed out
    assert clock.at_host(50.5) == 50.5
    assert clock.at_counter(2_100_000) == 50.5


def pe_file(path, machine):
    header = bytearray(0x80)
    header[:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, 0x40)
    header[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<H", header, 0x44, machine)
    path.write_bytes(bytes(header))
    return str(path)


@pytest.mark.parametrize("machine, python_bits, refused", [
    (0x014C, 64, "is a 32-bit DLL and this Python is 64-bit: use the device's 64-bit library or a 32-bit Python"),
    (0x8664, 32, "is a 64-bit DLL and this Python is 32-bit: use the device's 32-bit library or a 64-bit Python"),
    (0x014C, 32, None),
    (0x8664, 64, None),
])
def test_dll_of_the_other_bitness_is_refused_clearly(tmp_path, machine, python_bits, refused):
    dll = pe_file(tmp_path / "j2534.dll", machine)
    if refused:
        with pytest.raises(devices.DeviceError, match=refused):
            devices.check_bitness(dll, python_bits)
    else:
        devices.check_bitness(dll, python_bits)


def test_files_that_are_no_pe_image_are_left_to_the_loader(tmp_path):
    (tmp_path / "short.dll").write_bytes(b"MZ")
    (tmp_path / "elf.so").write_bytes(b"\x7fELF" + bytes(100))
    for name in ("short.dll", "elf.so", "missing.dll"):
        assert devices.dll_bits(str(tmp_path / name)) is None
        devices.check_bitness(str(tmp_path / name), 64)


def test_windows_devices_come_from_the_registry(monkeypatch):
    """A stand-in for winreg with two devices and one entry that names no library."""
    tree = {
        "J2534 USB Adapter": {"Name": "J2534 USB Adapter", "Vendor": "j2534 project",
                              "FunctionLibrary": r"C:\Program Files\j2534\j2534.dll", "CAN": 1, "ISO15765": 1},
        "Other": {"Name": "Other K-line", "FunctionLibrary": r"C:\other.dll", "CAN": 0, "ISO9141": 1},
        "Broken": {"Name": "Broken"},
    }

    class Key:
        def __init__(self, path):
            self.path = path

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    def open_key(parent, sub):
        if parent == "HKLM" and sub == devices.REGISTRY_KEY:
            return Key(())
        if isinstance(parent, Key) and sub in tree:
            return Key((sub,))
        raise OSError("no such key")

    def enum_key(key, index):
        if index >= len(tree):
            raise OSError("no more keys")
        return list(tree)[index]

    def query_value(key, name):
        try:
            return tree[key.path[0]][name], 1
        except KeyError:
            raise OSError("no such value") from None

    winreg = types.SimpleNamespace(HKEY_LOCAL_MACHINE="HKLM", OpenKey=open_key, EnumKey=enum_key,
                                   QueryValueEx=query_value)
    monkeypatch.setitem(sys.modules, "winreg", winreg)
    monkeypatch.setattr(sys, "platform", "win32")
    found = devices.registered_devices()
    assert [(d.name, d.library, d.vendor, sorted(d.protocols)) for d in found] == [
        ("J2534 USB Adapter", r"C:\Program Files\j2534\j2534.dll", "j2534 project", ["CAN", "ISO15765"]),
        ("Other K-line", r"C:\other.dll", "", ["ISO9141"]),
    ]
    from can_j2534 import J2534Bus
    assert J2534Bus._detect_available_configs() == [{"interface": "j2534", "channel": "J2534 USB Adapter"}]
    assert devices.resolve("other k-line").library == r"C:\other.dll"
