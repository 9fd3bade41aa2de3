"""The pieces that need no adapter: time-stamps, DLL bitness, Windows discovery."""
import struct
import sys
import types

import pytest

from can_j2534 import devices
from can_j2534.timestamps import Timestamps

TOP = (1 << 32) - 1


@pytest.mark.parametrize("raws, expected", [
    # Offsets in seconds from the first stamped record, which is read at t=100.
    ([1_000_000, 1_500_000, 3_000_000], [0, 0.5, 2.0]),
    # Across the wrap: the counter goes round and time goes on.
    ([TOP - 99_999, TOP, 0 + 1, 200_000], [0, 0.099999, 0.1, 0.3]),
    # Unstamped records (0) take the time of the latest one.
    ([5_000_000, 0, 5_200_000, 0], [0, 0, 0.2, 0.2]),
    # An older record does not move time back; the next newer one goes on from the newest.
    ([5_000_000, 6_000_000, 5_500_000, 6_100_000], [0, 1.0, 1.0, 1.1]),
    # Two wraps, each seen through records less than half the range apart.
    ([TOP - 9, 1 << 30, 1 << 31, (1 << 31) + (1 << 30), 10, 20], None),
])
def test_timestamps(raws, expected):
    clock = Timestamps(now=lambda: 100.0)
    got = [clock.stamp(raw) for raw in raws]
    assert all(a <= b for a, b in zip(got, got[1:]))
    if expected is None:
        assert clock.wraps == 2 and got[-1] - got[0] == pytest.approx(((1 << 32) + 30) / 1e6)
    else:
        assert [g - 100.0 for g in got] == pytest.approx(expected, abs=1e-6)


def test_unstamped_records_before_any_stamped_one_take_the_host_time():
    now = iter([10.0, 11.0, 12.0])
    clock = Timestamps(now=lambda: next(now))
    assert clock.stamp(0) == 10.0
    assert clock.stamp(2_000_000) == 11.0  # anchored: 11 s is counter 2 s
    assert clock.stamp(2_500_000) == 11.5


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
