"""UDS requests and responses over a J2534 ISO15765 channel, as a connection for udsoncan.

The adapter does ISO 15765-2 itself (segmentation, flow control, STmin), as
J2534 intends: the connection sets one flow-control filter for the
response ID and the request ID, writes each request as one message and
reads each response as one message. It has the methods of udsoncan's
BaseConnection (open, close, is_open, send, wait_frame, specific_send,
specific_wait_frame, empty_rxqueue, and use as a context manager), so
udsoncan.client.Client takes it without udsoncan being needed here.
"""
import collections
import ctypes
import logging
import threading
import time
from typing import Any, Deque, Optional

import can

from . import passthru as pt
from .bus import READ_SLICE_MS, resolve_device

MAX_PAYLOAD = 4095  # an ISO 15765-2 message's length field (12 bits)
READ_BATCH = 8

try:
    from udsoncan.exceptions import TimeoutException
except ImportError:  # udsoncan is optional: the same name, for the same handling
    class TimeoutException(TimeoutError):  # type: ignore[no-redef]
        """No response came in time."""


class UdsConnection:
    """A UDS transport over an ISO15765 channel of a J2534 04.04 device.

    :param channel: as for J2534Bus: a registered device name, a library
        path, "simulator", or None for the one registered device.
    :param txid: the request ID (the tester's), e.g. 0x7E0.
    :param rxid: the response ID (the ECU's), e.g. 0x7E8.
    :param bitrate: bit/s.
    :param extended: 29-bit IDs.
    :param padding: None for frames as short as their data; 0 (or True) for
        frames padded to 8 bytes by the adapter (ISO15765_FRAME_PAD), which
        pads with 0x00.
    """

    def __init__(self, channel: Optional[str], txid: int, rxid: int, bitrate: int = 500000,
                 extended: bool = False, padding: Any = None, name: Optional[str] = None) -> None:
        width = 0x1FFFFFFF if extended else 0x7FF
        for what, can_id in (("txid", txid), ("rxid", rxid)):
            if isinstance(can_id, bool) or not isinstance(can_id, int) or not 0 <= can_id <= width:
                raise ValueError(f"{what} {can_id!r} does not fit a {29 if extended else 11}-bit identifier")
        if isinstance(bitrate, bool) or not isinstance(bitrate, int) or bitrate <= 0:
            raise ValueError(f"bitrate {bitrate!r} is not a bit rate")
        if padding not in (None, False, True, 0):
            raise ValueError(f"padding {padding!r}: J2534 04.04 pads with 0x00 only (padding=0), or not at all (None)")
        self.channel = channel
        self.txid, self.rxid, self.bitrate, self.extended = txid, rxid, bitrate, bool(extended)
        self.padding = padding
        self._flags = (pt.CAN_29BIT_ID if extended else 0) | (pt.ISO15765_FRAME_PAD if padding is not None
                                                              and padding is not False else 0)
        self.name = name or f"J2534 ISO15765 {txid:X}/{rxid:X}"
        self.logger = logging.getLogger("can.j2534.uds")
        self._lock = threading.Lock()
        self._api: Optional[pt.Library] = None
        self._device_id = self._channel_id = None
        self._opened = self._connected = False
        self._closing = False  # set first by close: no call starts after it
        self._rx = (pt.PASSTHRU_MSG * READ_BATCH)()
        self._pending: Deque[bytes] = collections.deque()  # responses read, not yet handed out
        self._tx = pt.PASSTHRU_MSG()

    # ---- life --------------------------------------------------------------

    def open(self) -> "UdsConnection":
        with self._lock:
            if self._connected:
                return self
            self._closing = False
            device, api = resolve_device(self.channel)
            self._api = api
            device_id = ctypes.c_ulong()
            self._init("PassThruOpen", api.PassThruOpen(None, ctypes.byref(device_id)))
            self._device_id, self._opened = device_id.value, True
            try:
                channel_id = ctypes.c_ulong()
                self._init("PassThruConnect", api.PassThruConnect(
                    self._device_id, pt.ISO15765, pt.CAN_29BIT_ID if self.extended else 0, self.bitrate,
                    ctypes.byref(channel_id)))
                self._channel_id, self._connected = channel_id.value, True
                self._init("PassThruIoctl(CLEAR_RX_BUFFER)",
                           api.PassThruIoctl(self._channel_id, pt.CLEAR_RX_BUFFER, None, None))
                mask, pattern, flow = (self._message(value.to_bytes(4, "big"))
                                       for value in (0xFFFFFFFF, self.rxid, self.txid))
                filter_id = ctypes.c_ulong()
                self._init("PassThruStartMsgFilter(FLOW_CONTROL_FILTER)", api.PassThruStartMsgFilter(
                    self._channel_id, pt.FLOW_CONTROL_FILTER, ctypes.byref(mask), ctypes.byref(pattern),
                    ctypes.byref(flow), ctypes.byref(filter_id)))
            except BaseException:
                self._end()
                raise
            self.logger.info("%s: connected through %s (%s)", self.name, device.name, device.library)
        return self

    def close(self) -> None:
        self._closing = True  # first: a waiting read lets go of the lock within its slice and stays out
        with self._lock:
            self._end()

    def is_open(self) -> bool:
        return self._connected

    def __enter__(self) -> "UdsConnection":
        return self.open()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if self.__dict__.get("_opened"):
            try:
                self._end()
            except Exception:  # nothing to tell at collection
                pass

    def _end(self) -> None:
        api = self._api
        if self._connected:
            self._connected = False
            self._quietly("PassThruDisconnect", api.PassThruDisconnect(self._channel_id))
        if self._opened:
            self._opened = False
            self._quietly("PassThruClose", api.PassThruClose(self._device_id))

    def _quietly(self, call: str, status: int) -> None:
        if status != pt.STATUS_NOERROR:
            self.logger.warning("%s: %s", self.name, pt.CallError(call, status, self._api.last_error()))

    def _init(self, call: str, status: int) -> None:
        if status != pt.STATUS_NOERROR:
            error = pt.CallError(call, status, self._api.last_error())
            raise can.CanInitializationError(f"{self.name}: {error}", error_code=status)

    def _check(self, call: str, status: int) -> None:
        if status != pt.STATUS_NOERROR:
            error = pt.CallError(call, status, self._api.last_error())
            raise can.CanOperationError(f"{self.name}: {error}", error_code=status)

    def _message(self, data: bytes) -> pt.PASSTHRU_MSG:
        msg = pt.PASSTHRU_MSG(ProtocolID=pt.ISO15765, TxFlags=self._flags, DataSize=len(data))
        ctypes.memmove(msg.Data, data, len(data))
        return msg

    def _check_open(self) -> None:
        if self._closing or not self._connected:
            raise can.CanOperationError(f"{self.name} is not open")

    # ---- transfer ----------------------------------------------------------

    def send(self, data: Any, timeout: Optional[float] = None) -> None:
        """A udsoncan Request or Response, or the payload's bytes."""
        payload = data.get_payload() if hasattr(data, "get_payload") else data
        self.specific_send(bytes(payload), timeout)

    def specific_send(self, payload: bytes, timeout: Optional[float] = None) -> None:
        payload = bytes(payload)
        if not 1 <= len(payload) <= MAX_PAYLOAD:
            raise ValueError(f"an ISO 15765 message carries 1 to {MAX_PAYLOAD} bytes, not {len(payload)}")
        data = self.txid.to_bytes(4, "big") + payload
        with self._lock:
            self._check_open()
            tx = self._tx
            tx.ProtocolID, tx.TxFlags, tx.DataSize = pt.ISO15765, self._flags, len(data)
            ctypes.memmove(tx.Data, data, len(data))
            count = ctypes.c_ulong(1)
            timeout_ms = 0 if timeout is None else max(0, int(timeout * 1000))
            status = self._api.PassThruWriteMsgs(self._channel_id, ctypes.byref(tx), ctypes.byref(count), timeout_ms)
            if status == pt.STATUS_NOERROR and count.value != 1:
                status = pt.ERR_TIMEOUT
            if status in (pt.ERR_TIMEOUT, pt.ERR_BUFFER_FULL):
                raise can.CanTimeoutError(f"{self.name}: the request was not sent within {timeout_ms} ms",
                                          error_code=status)
            self._check("PassThruWriteMsgs", status)

    def wait_frame(self, timeout: Optional[float] = None, exception: bool = False) -> Optional[bytes]:
        """As udsoncan's: the next response, or None (exception=False) when none came in time."""
        try:
            frame = self.specific_wait_frame(timeout=timeout)
        except Exception as e:
            self.logger.debug("%s: no data received: [%s] %s", self.name, type(e).__name__, e)
            if exception:
                raise
            return None
        return frame

    def specific_wait_frame(self, timeout: Optional[float] = 2) -> bytes:
        """The payload of the next message from rxid; TimeoutException when
        none comes within timeout seconds (None: wait for ever)."""
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        rx_id = self.rxid.to_bytes(4, "big")
        while True:
            self._check_open()  # before the lock, which a close may be waiting for
            with self._lock:
                self._check_open()
                if not self._pending:
                    left = READ_SLICE_MS if deadline is None else (deadline - time.monotonic()) * 1000
                    got = self._read(int(min(READ_SLICE_MS, max(0.0, left))))
                    for msg in self._rx[:got]:
                        # Echoes, indications and starts of message carry no response.
                        if msg.RxStatus & (pt.TX_MSG_TYPE | pt.START_OF_MESSAGE | pt.TX_INDICATION):
                            continue
                        size = min(msg.DataSize, pt.DATA_SIZE)
                        if size > 4 and bytes(msg.Data[0:4]) == rx_id:
                            self._pending.append(bytes(msg.Data[4:size]))
                if self._pending:
                    return self._pending.popleft()
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutException(f"Did not receive frame in time (timeout={timeout} sec)")

    def _read(self, wait_ms: int) -> int:
        """Records into _rx: waits up to wait_ms for one (the library returns a
        waiting read only once it has all it was asked for), then takes what
        else is there; to be called under _lock."""
        api, first = self._api, ctypes.c_ulong(1)
        status = api.PassThruReadMsgs(self._channel_id, self._rx, ctypes.byref(first), wait_ms)
        got = min(first.value, 1)
        if got:
            more = ctypes.c_ulong(READ_BATCH - 1)
            status = api.PassThruReadMsgs(self._channel_id, ctypes.byref(self._rx[1]), ctypes.byref(more), 0)
            got += min(more.value, READ_BATCH - 1)
        if status not in (pt.STATUS_NOERROR, pt.ERR_BUFFER_EMPTY, pt.ERR_TIMEOUT):
            self._check("PassThruReadMsgs", status)
        return got

    def empty_rxqueue(self) -> None:
        with self._lock:
            self._check_open()
            self._pending.clear()
            self._check("PassThruIoctl(CLEAR_RX_BUFFER)",
                        self._api.PassThruIoctl(self._channel_id, pt.CLEAR_RX_BUFFER, None, None))
