"""Where J2534 04.04 devices are registered, and which library a channel means.

Linux: one JSON file per device in ~/.passthru/ (NAME, VENDOR, FUNCTION_LIB,
and a boolean per protocol). Windows: the subkeys of
HKLM\\SOFTWARE\\PassThruSupport.04.04 in the registry view of the running
Python (WOW6432Node for a 32-bit Python on 64-bit Windows), with the values
Name, Vendor, FunctionLibrary and a DWORD per protocol.
"""
import glob
import json
import logging
import os
import struct
import sys
import sysconfig
from dataclasses import dataclass, field
from typing import List, Optional, Set

log = logging.getLogger("can.j2534")

REGISTRY_KEY = r"SOFTWARE\PassThruSupport.04.04"
PROTOCOL_KEYS = ("CAN", "ISO15765", "ISO9141", "ISO14230", "J1850VPW", "J1850PWM",
                 "SCI_A_ENGINE", "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS")


# The channel that means this project's library over its adapter simulator.
SIMULATOR = "simulator"


@dataclass
class Device:
    name: str
    library: str
    vendor: str = ""
    protocols: Set[str] = field(default_factory=set)
    preload: Optional[str] = None  # loaded globally ahead of the library (the simulator)


class DeviceError(Exception):
    """No library can be found for the channel, or it cannot run here."""


def registered_devices() -> List[Device]:
    """The registered devices, in a stable order."""
    return _from_registry() if sys.platform == "win32" else _from_passthru_dir()


def _from_passthru_dir() -> List[Device]:
    devices = []
    for path in sorted(glob.glob(os.path.join(os.path.expanduser("~"), ".passthru", "*.json"))):
        try:
            with open(path, encoding="utf-8") as f:
                entry = json.load(f)
            library = os.path.expanduser(entry["FUNCTION_LIB"])
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
            log.warning("skipping %s: %s", path, e)
            continue
        name = entry.get("NAME") or os.path.splitext(os.path.basename(path))[0]
        protocols = {key for key in PROTOCOL_KEYS if entry.get(key)}
        devices.append(Device(str(name), library, str(entry.get("VENDOR", "")), protocols))
    return devices


def _from_registry() -> List[Device]:
    import winreg

    devices = []
    try:
        root = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, REGISTRY_KEY)
    except OSError:
        return devices
    with root:
        index = 0
        while True:
            try:
                subkey = winreg.EnumKey(root, index)
            except OSError:
                break
            index += 1
            with winreg.OpenKey(root, subkey) as key:
                values = {}
                for value in ("Name", "Vendor", "FunctionLibrary") + PROTOCOL_KEYS:
                    try:
                        values[value] = winreg.QueryValueEx(key, value)[0]
                    except OSError:
                        pass
            if not values.get("FunctionLibrary"):
                log.warning("skipping %s\\%s: no FunctionLibrary", REGISTRY_KEY, subkey)
                continue
            protocols = {p for p in PROTOCOL_KEYS if values.get(p)}
            devices.append(Device(str(values.get("Name") or subkey), str(values["FunctionLibrary"]),
                                  str(values.get("Vendor", "")), protocols))
    return devices


def _where_registered() -> str:
    if sys.platform == "win32":
        return "HKLM\\" + REGISTRY_KEY
    return os.path.join(os.path.expanduser("~"), ".passthru")


def _looks_like_path(channel: str) -> bool:
    return os.sep in channel or "/" in channel or channel.lower().endswith((".so", ".dll")) or ".so." in channel


def simulator_device() -> Device:
    """This project's library over its adapter simulator: from the build folder
    that J2534_SIMULATOR_DIR names, else as the packages (or cmake --install
    into /usr/local) put them."""
    if sys.platform == "win32":
        raise DeviceError("the 'simulator' channel is for Linux; on Windows give the path of j2534_sim.dll, "
                          "which the installer puts beside j2534.dll")
    folder = os.environ.get("J2534_SIMULATOR_DIR")
    if folder:
        candidates = [(os.path.join(folder, "libj2534.so"), os.path.join(folder, "libusb_standin.so"))]
    else:
        multiarch = sysconfig.get_config_var("MULTIARCH") or ""
        candidates = [(os.path.join(lib, "libj2534.so.3"), os.path.join(lib, "j2534", "libusb_standin.so"))
                      for lib in (os.path.join(prefix, "lib", multiarch) for prefix in ("/usr", "/usr/local"))]
        candidates += [("/usr/local/lib/libj2534.so.3", "/usr/local/lib/j2534/libusb_standin.so")]
    for library, standin in candidates:
        if os.path.exists(library) and os.path.exists(standin):
            return Device(SIMULATOR, library, "j2534 project", {"CAN", "ISO15765"}, preload=standin)
    looked = ", ".join(standin for _, standin in candidates)
    raise DeviceError(f"no adapter simulator found (looked for {looked}); install j2534-tools, "
                      "or set J2534_SIMULATOR_DIR to a build folder")


def resolve(channel: Optional[str]) -> Device:
    """The device a channel names: a registered name, a library path,
    "simulator", or None for the one registered device."""
    devices = registered_devices()
    if channel is None or channel == "":
        if len(devices) == 1:
            return devices[0]
        if not devices:
            raise DeviceError(f"no J2534 device is registered (looked in {_where_registered()}); "
                              "give the library's path as the channel")
        names = ", ".join(repr(d.name) for d in devices)
        raise DeviceError(f"{len(devices)} J2534 devices are registered ({names}); name one as the channel")
    channel = str(channel)
    for device in devices:
        if device.name == channel:
            return device
    for device in devices:
        if device.name.lower() == channel.lower():
            return device
    if channel == SIMULATOR:
        return simulator_device()
    if _looks_like_path(channel) or os.path.exists(channel):
        return Device(os.path.basename(channel), channel)
    names = ", ".join(repr(d.name) for d in devices) or "none"
    raise DeviceError(f"no J2534 device named {channel!r} is registered in {_where_registered()} "
                      f"(registered: {names})")


# IMAGE_FILE_HEADER.Machine of the DLLs a J2534 library comes as.
MACHINE_BITS = {0x014C: 32, 0x8664: 64, 0xAA64: 64}


def dll_bits(path: str) -> Optional[int]:
    """32 or 64 for a PE file of a known machine, else None."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None
    if len(head) < 0x40 or head[:2] != b"MZ":
        return None
    (pe,) = struct.unpack_from("<I", head, 0x3C)
    if pe + 6 > len(head) or head[pe:pe + 4] != b"PE\0\0":
        return None
    (machine,) = struct.unpack_from("<H", head, pe + 4)
    return MACHINE_BITS.get(machine)


def check_bitness(path: str, python_bits: int = struct.calcsize("P") * 8) -> None:
    """Refuses a DLL that this process cannot load, saying why (Windows only
    says "not a valid Win32 application")."""
    bits = dll_bits(path)
    if bits is not None and bits != python_bits:
        raise DeviceError(f"{path} is a {bits}-bit DLL and this Python is {python_bits}-bit: "
                          f"use the device's {python_bits}-bit library or a {bits}-bit Python")
