"""The fourteen PassThru functions of a J2534 04.04 library, through ctypes.

Every J2534 number is a C `unsigned long`: ctypes.c_ulong is that type on
each platform (32 bits on Windows, 64 bits on Linux x86-64), so the records
below have the layout the library was built with.
"""
import ctypes
import struct
import sys
from typing import Any

WINDOWS = sys.platform == "win32"

DATA_SIZE = 4128


class PASSTHRU_MSG(ctypes.Structure):
    _fields_ = [
        ("ProtocolID", ctypes.c_ulong),
        ("RxStatus", ctypes.c_ulong),
        ("TxFlags", ctypes.c_ulong),
        ("Timestamp", ctypes.c_ulong),
        ("DataSize", ctypes.c_ulong),
        ("ExtraDataIndex", ctypes.c_ulong),
        ("Data", ctypes.c_ubyte * DATA_SIZE),
    ]


# The six numbers ahead of Data, in the platform's unsigned long.
MSG_HEADER = struct.Struct("@6L")
assert MSG_HEADER.size + DATA_SIZE == ctypes.sizeof(PASSTHRU_MSG)


class SCONFIG(ctypes.Structure):
    _fields_ = [("Parameter", ctypes.c_ulong), ("Value", ctypes.c_ulong)]


class SCONFIG_LIST(ctypes.Structure):
    _fields_ = [("NumOfParams", ctypes.c_ulong), ("ConfigPtr", ctypes.POINTER(SCONFIG))]


CAN = 5
ISO15765 = 6
PROTOCOLS = {"CAN": CAN, "ISO15765": ISO15765}

STATUS_NOERROR = 0x00
ERR_NOT_SUPPORTED = 0x01
ERR_TIMEOUT = 0x09
ERR_EXCEEDED_LIMIT = 0x0C
ERR_BUFFER_EMPTY = 0x10
ERR_BUFFER_FULL = 0x11

SET_CONFIG = 0x02
CLEAR_TX_BUFFER = 0x07
CLEAR_RX_BUFFER = 0x08
CLEAR_MSG_FILTERS = 0x0A
DATA_RATE = 0x01
LOOPBACK = 0x03

PASS_FILTER = 0x01
BLOCK_FILTER = 0x02
FLOW_CONTROL_FILTER = 0x03

TX_MSG_TYPE = 0x00000001
START_OF_MESSAGE = 0x00000002
TX_INDICATION = 0x00000008
ISO15765_FRAME_PAD = 0x00000040
CAN_29BIT_ID = 0x00000100
CAN_ID_BOTH = 0x00000800

STATUS_NAMES = (
    "STATUS_NOERROR", "ERR_NOT_SUPPORTED", "ERR_INVALID_CHANNEL_ID", "ERR_INVALID_PROTOCOL_ID",
    "ERR_NULL_PARAMETER", "ERR_INVALID_IOCTL_VALUE", "ERR_INVALID_FLAGS", "ERR_FAILED",
    "ERR_DEVICE_NOT_CONNECTED", "ERR_TIMEOUT", "ERR_INVALID_MSG", "ERR_INVALID_TIME_INTERVAL",
    "ERR_EXCEEDED_LIMIT", "ERR_INVALID_MSG_ID", "ERR_DEVICE_IN_USE", "ERR_INVALID_IOCTL_ID",
    "ERR_BUFFER_EMPTY", "ERR_BUFFER_FULL", "ERR_BUFFER_OVERFLOW", "ERR_PIN_INVALID",
    "ERR_CHANNEL_IN_USE", "ERR_MSG_PROTOCOL_ID", "ERR_INVALID_FILTER_ID", "ERR_NO_FLOW_CONTROL",
    "ERR_NOT_UNIQUE", "ERR_INVALID_BAUDRATE", "ERR_INVALID_DEVICE_ID",
)


def status_name(status: int) -> str:
    if 0 <= status < len(STATUS_NAMES):
        return STATUS_NAMES[status]
    return f"J2534 status 0x{status:X}"


class LoadError(Exception):
    """The file cannot be loaded, or is no J2534 library."""


class CallError(Exception):
    """A PassThru call returned a status other than STATUS_NOERROR."""

    def __init__(self, call: str, status: int, text: str) -> None:
        self.call = call
        self.status = status
        self.text = text
        message = f"{call} failed with {status_name(status)}"
        super().__init__(f"{message}: {text}" if text else message)


_ulong_p = ctypes.POINTER(ctypes.c_ulong)
_msg_p = ctypes.POINTER(PASSTHRU_MSG)
_ul = ctypes.c_ulong
SIGNATURES = {
    "PassThruOpen": (ctypes.c_void_p, _ulong_p),
    "PassThruClose": (_ul,),
    "PassThruConnect": (_ul, _ul, _ul, _ul, _ulong_p),
    "PassThruDisconnect": (_ul,),
    "PassThruReadMsgs": (_ul, ctypes.c_void_p, _ulong_p, _ul),
    "PassThruWriteMsgs": (_ul, _msg_p, _ulong_p, _ul),
    "PassThruStartPeriodicMsg": (_ul, _msg_p, _ulong_p, _ul),
    "PassThruStopPeriodicMsg": (_ul, _ul),
    "PassThruStartMsgFilter": (_ul, _ul, _msg_p, _msg_p, _msg_p, _ulong_p),
    "PassThruStopMsgFilter": (_ul, _ul),
    "PassThruSetProgrammingVoltage": (_ul, _ul, _ul),
    "PassThruReadVersion": (_ul, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p),
    "PassThruGetLastError": (ctypes.c_char_p,),
    "PassThruIoctl": (_ul, _ul, ctypes.c_void_p, ctypes.c_void_p),
}


class Library:
    """One loaded J2534 library; its functions are attributes by their names."""

    def __init__(self, path: str) -> None:
        self.path = path
        # The functions are stdcall on 32-bit Windows; WinDLL is right for both Windows ABIs.
        loader = ctypes.WinDLL if WINDOWS else ctypes.CDLL
        try:
            handle = loader(path)
        except OSError as e:
            raise LoadError(f"cannot load {path}: {e}") from None
        for name, argtypes in SIGNATURES.items():
            try:
                function = getattr(handle, name)
            except AttributeError:
                raise LoadError(f"{path} is no J2534 library: it does not export {name}") from None
            function.argtypes = argtypes
            function.restype = ctypes.c_long
            setattr(self, name, function)
        self._handle = handle

    def last_error(self) -> str:
        # Room beyond the 80 bytes the standard asks for, in case a library writes more.
        text = ctypes.create_string_buffer(256)
        if self.PassThruGetLastError(text) != STATUS_NOERROR:
            return ""
        return text.value.decode("latin-1").strip()

    def check(self, call: str, status: int) -> None:
        if status != STATUS_NOERROR:
            raise CallError(call, status, self.last_error())

    def call(self, name: str, *args: Any) -> None:
        self.check(name, getattr(self, name)(*args))
