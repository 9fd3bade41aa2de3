"""A J2534 04.04 CAN channel as a python-can bus."""
import collections
import ctypes
import logging
import os
import threading
import time
import warnings
from typing import Any, Deque, List, Optional, Tuple

import can

from . import devices, passthru as pt
from .timestamps import Timestamps

log = logging.getLogger("can.j2534")

READ_SLICE_MS = 50  # longest single wait in the library, so that shutdown stays prompt
READ_BATCH = 64     # records taken per read once one has arrived
MAX_BITRATE = 1_000_000
LOG_CHANNEL = "can0"  # msg.channel, the interface name the j2534 tool writes in its logs too
SEND_TIMES = 4096     # send times kept for echoes that the library leaves unstamped
# Keywords python-can's own tools pass to every interface.
IGNORED_KEYWORDS = {"single_handle"}


def open_library(device: devices.Device) -> pt.Library:
    """The device's library, with the simulator loaded ahead of it when the
    device is the simulator; pt.LoadError when it cannot be used here."""
    if pt.WINDOWS:
        try:
            devices.check_bitness(device.library)
        except devices.DeviceError as e:
            raise pt.LoadError(str(e)) from None
    if device.preload:
        try:
            ctypes.CDLL(device.preload, mode=ctypes.RTLD_GLOBAL)
        except OSError as e:
            raise pt.LoadError(f"cannot load the adapter simulator {device.preload}: {e}") from None
    return pt.Library(device.library)


def resolve_device(channel: Optional[str]) -> Tuple[devices.Device, pt.Library]:
    """The device and its loaded library, with python-can's exceptions: a
    channel that names no device is a bad setting, a library that cannot be
    loaded is an interface not available here."""
    try:
        device = devices.resolve(channel)
    except devices.DeviceError as e:
        raise can.CanInitializationError(str(e)) from None
    try:
        return device, open_library(device)
    except pt.LoadError as e:
        raise can.CanInterfaceNotImplementedError(str(e)) from None


def bitrate_of(bitrate: Optional[int], timing: Any) -> int:
    """The bit rate asked for, from bitrate or a can.BitTiming; ValueError
    for one that is no CAN bit rate, CanInitializationError for a timing the
    channel cannot honour."""
    if timing is not None:
        if type(timing).__name__ == "BitTimingFd" or hasattr(timing, "data_bitrate"):
            raise can.CanInitializationError("J2534 04.04 has no CAN FD channel: a BitTimingFd cannot be honoured")
        try:
            from_timing = timing.bitrate
        except (AttributeError, ValueError) as e:
            raise can.CanInitializationError(f"timing {timing!r} names no bit rate ({e})") from None
        if isinstance(from_timing, float) and from_timing.is_integer():
            from_timing = int(from_timing)
        if bitrate is not None and bitrate != from_timing:
            raise can.CanInitializationError(f"bitrate {bitrate} and timing's bit rate {from_timing} differ")
        bitrate = from_timing
        # A J2534 channel takes a bit rate alone; the adapter chooses the segments.
        log.info("timing: the adapter sets the bit segments for %s bit/s itself", bitrate)
    if bitrate is None:
        bitrate = 500000
    if isinstance(bitrate, bool) or not isinstance(bitrate, int) or not 0 < bitrate <= MAX_BITRATE:
        raise ValueError(f"bitrate {bitrate!r} is not a CAN bit rate (an integer from 1 to {MAX_BITRATE} bit/s)")
    return bitrate


def warn_unknown(kwargs: dict, interface: str) -> None:
    unknown = sorted(set(kwargs) - IGNORED_KEYWORDS)
    if unknown:
        warnings.warn(f"{interface} ignores the settings it does not know: {', '.join(unknown)}", UserWarning,
                      stacklevel=4)


class J2534Bus(can.BusABC):
    """A CAN channel of a J2534 04.04 pass-through device.

    :param channel: a registered device name, the path of a J2534 library,
        "simulator" for this project's library over its adapter simulator, or
        None for the one registered device.
    :param bitrate: bit/s, passed to PassThruConnect (500000 unless timing
        gives one).
    :param timing: a can.BitTiming whose bit rate the channel runs at.
    :param receive_own_messages: deliver the echoes of sent frames (is_rx False).
    :param protocol: "CAN".
    :param listen_only: with the remote client library (libj2534-remote), attach as a
        listener of j2534d: receive a copy of what the device's owner receives, send
        nothing; filters are then applied here.
    """

    def __init__(self, channel: Optional[str] = None, bitrate: Optional[int] = None,
                 can_filters: Optional[can.typechecking.CanFilters] = None, receive_own_messages: bool = False,
                 protocol: str = "CAN", timing: Any = None, fd: bool = False, data_bitrate: Optional[int] = None,
                 listen_only: bool = False, **kwargs: Any) -> None:
        self._done = False
        self._closing = False  # set first by shutdown: no call starts on the channel after it
        self._done_lock = threading.Lock()
        self._connected = False
        self._opened = False
        self._lock = threading.Lock()     # every call but reads, with its last-error text
        self._rx_lock = threading.Lock()  # reads and the records they took
        self._pending: Deque[tuple] = collections.deque()
        self._own = bool(receive_own_messages)
        self._sent_at: Deque[float] = collections.deque(maxlen=SEND_TIMES)
        self._listen_only = bool(listen_only)
        self._clock = Timestamps()
        self._filtered_in_adapter = False
        self._software_reason = ""

        if protocol != pt.CAN and str(protocol).upper() != "CAN":
            raise can.CanInitializationError(f"protocol {protocol!r} is not supported: this bus speaks CAN "
                                             "(can_j2534.UdsConnection speaks ISO 15765)")
        if fd:
            raise can.CanInitializationError("J2534 04.04 has no CAN FD channel")
        bitrate = bitrate_of(bitrate, timing)
        warn_unknown(kwargs, "the j2534 interface")
        if self._listen_only:
            # The client library reads it when it starts a session with j2534d.
            os.environ["J2534_REMOTE_LISTEN"] = "1"
        self._device, self._api = resolve_device(channel)
        self._bitrate = bitrate
        self.channel = self._device.name
        self.channel_info = self._device.name

        api = self._api
        device_id = ctypes.c_ulong()
        status = api.PassThruOpen(None, ctypes.byref(device_id))
        if status != pt.STATUS_NOERROR:
            error = pt.CallError("PassThruOpen", status, api.last_error())
            raise can.CanInitializationError(f"cannot open {self._device.name} ({self._device.library}): {error}",
                                             error_code=status)
        self._device_id = device_id.value
        self._opened = True
        try:
            self._firmware = self._read_firmware()
            channel_id = ctypes.c_ulong()
            self._check_init("PassThruConnect", api.PassThruConnect(
                self._device_id, pt.CAN, pt.CAN_ID_BOTH, bitrate, ctypes.byref(channel_id)),
                f" (CAN at {bitrate} bit/s)")
            self._channel_id = channel_id.value
            self._connected = True
            # What an earlier channel left in the library's queue is not this bus's.
            self._check_init("PassThruIoctl(CLEAR_RX_BUFFER)",
                             api.PassThruIoctl(self._channel_id, pt.CLEAR_RX_BUFFER, None, None))
            if not self._listen_only:  # a listener sees what the owner's channel loops back
                self._set_config(pt.LOOPBACK, 1 if self._own else 0)
            self._rx_buffer = (pt.PASSTHRU_MSG * READ_BATCH)()
            self._rx_view = memoryview(self._rx_buffer).cast("B")
            self._tx_msg = pt.PASSTHRU_MSG()
            super().__init__(channel, can_filters=can_filters)
            if hasattr(can, "CanProtocol"):
                self._can_protocol = can.CanProtocol.CAN_20
        except BaseException:
            self.shutdown()
            raise

    # ---- set-up ------------------------------------------------------------

    def _check_init(self, call: str, status: int, what: str = "") -> None:
        if status != pt.STATUS_NOERROR:
            error = pt.CallError(call, status, self._api.last_error())
            raise can.CanInitializationError(f"{self._device.name}{what}: {error}", error_code=status)

    def _read_firmware(self) -> str:
        firmware, dll, api_version = (ctypes.create_string_buffer(80) for _ in range(3))
        status = self._api.PassThruReadVersion(self._device_id, firmware, dll, api_version)
        return firmware.value.decode("latin-1") if status == pt.STATUS_NOERROR else "unknown"

    def _set_config(self, parameter: int, value: int) -> None:
        item = pt.SCONFIG(parameter, value)
        items = pt.SCONFIG_LIST(1, ctypes.pointer(item))
        self._check_init("PassThruIoctl(SET_CONFIG)",
                         self._api.PassThruIoctl(self._channel_id, pt.SET_CONFIG, ctypes.byref(items), None))

    def _describe(self) -> None:
        vendor = f", {self._device.vendor}" if self._device.vendor else ""
        info = (f"{self._device.name}{vendor}: firmware {self._firmware}, CAN at {self._bitrate} bit/s, "
                f"library {self._device.library}")
        if self._software_reason:
            info += f"; filters in software: {self._software_reason}"
        self.channel_info = info

    @property
    def state(self) -> can.BusState:
        return can.BusState.ACTIVE

    @state.setter
    def state(self, new_state: can.BusState) -> None:
        # J2534 04.04 has no listen-only mode and reports no bus state.
        if new_state != can.BusState.ACTIVE:
            raise can.CanOperationError(f"a J2534 04.04 channel is always active: {new_state} cannot be set")

    # ---- filters -----------------------------------------------------------

    def _operation(self, call: str, status: int) -> None:
        """Raises CanOperationError for a failed call; to be called under _lock."""
        if status != pt.STATUS_NOERROR:
            error = pt.CallError(call, status, self._api.last_error())
            raise can.CanOperationError(str(error), error_code=status)

    def _start_pass_filter(self, can_id: int, can_mask: int, extended: bool) -> None:
        if extended:
            flags, mask = pt.CAN_29BIT_ID, can_mask & 0x1FFFFFFF
        else:
            # The upper ID bits must be 0, so that no 29-bit ID passes an 11-bit filter.
            flags, mask = 0, (can_mask & 0x7FF) | 0x1FFFF800
        mask_msg, pattern_msg = pt.PASSTHRU_MSG(), pt.PASSTHRU_MSG()
        for msg, value in ((mask_msg, mask), (pattern_msg, can_id & mask)):
            msg.ProtocolID = pt.CAN
            msg.TxFlags = flags
            msg.DataSize = 4
            msg.Data[0:4] = list(value.to_bytes(4, "big"))
        filter_id = ctypes.c_ulong()
        status = self._api.PassThruStartMsgFilter(self._channel_id, pt.PASS_FILTER, ctypes.byref(mask_msg),
                                                  ctypes.byref(pattern_msg), None, ctypes.byref(filter_id))
        if status != pt.STATUS_NOERROR:
            raise pt.CallError("PassThruStartMsgFilter", status, self._api.last_error())

    def _start_pass_all(self, extended: bool) -> None:
        mask = pt.PASSTHRU_MSG(ProtocolID=pt.CAN, TxFlags=pt.CAN_29BIT_ID if extended else 0, DataSize=4)
        filter_id = ctypes.c_ulong()
        status = self._api.PassThruStartMsgFilter(self._channel_id, pt.PASS_FILTER, ctypes.byref(mask),
                                                  ctypes.byref(mask), None, ctypes.byref(filter_id))
        if status != pt.STATUS_NOERROR:
            raise can.CanOperationError(str(pt.CallError("PassThruStartMsgFilter", status, self._api.last_error())),
                                        error_code=status)

    def _apply_filters(self, filters: Optional[can.typechecking.CanFilters]) -> None:
        if self._listen_only:
            # A listener's filters in j2534d change nothing: python-can applies them.
            self._filtered_in_adapter = False
            self._software_reason = "a listener's filters are its own" if filters else ""
            return
        with self._lock:
            self._check_open()
            self._operation("PassThruIoctl(CLEAR_MSG_FILTERS)",
                            self._api.PassThruIoctl(self._channel_id, pt.CLEAR_MSG_FILTERS, None, None))
            self._filtered_in_adapter = False
            reason = ""
            if filters:
                if all("extended" in f for f in filters):
                    started = 0
                    try:
                        for f in filters:
                            self._start_pass_filter(f["can_id"], f["can_mask"], bool(f["extended"]))
                            started += 1
                        self._filtered_in_adapter = True
                    except pt.CallError as e:
                        reason = f"the adapter took {started} of {len(filters)} filters ({e})"
                        self._operation("PassThruIoctl(CLEAR_MSG_FILTERS)", self._api.PassThruIoctl(
                            self._channel_id, pt.CLEAR_MSG_FILTERS, None, None))
                else:
                    reason = "a filter without 'extended' matches 11- and 29-bit IDs alike"
            if not self._filtered_in_adapter:
                # A J2534 channel passes nothing without a filter: let every ID of both kinds through.
                for extended in (False, True):
                    self._start_pass_all(extended)
            self._software_reason = reason
            if reason:
                log.info("%s: filters in software: %s", self._device.name, reason)
            self._describe()

    # ---- transfer ----------------------------------------------------------

    def _check_open(self) -> None:
        if self._closing or not self._connected:
            raise can.CanOperationError("the J2534 bus is shut down")

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        if self._listen_only:
            raise can.CanOperationError("a listen-only bus sends nothing")
        if msg.is_remote_frame:
            raise can.CanOperationError("J2534 CAN channels cannot send remote frames")
        if msg.is_fd:
            raise can.CanOperationError("J2534 04.04 CAN channels cannot send CAN FD frames")
        if msg.is_error_frame:
            raise can.CanOperationError("error frames cannot be sent")
        can_id = msg.arbitration_id
        if not 0 <= can_id <= (0x1FFFFFFF if msg.is_extended_id else 0x7FF):
            kind = "29" if msg.is_extended_id else "11"
            raise can.CanOperationError(f"ID 0x{can_id:X} does not fit an {kind}-bit identifier")
        data = bytes(msg.data or b"")
        if len(data) > 8:
            raise can.CanOperationError(f"a CAN frame carries at most 8 data bytes, not {len(data)}")
        timeout_ms = 0 if timeout is None else max(0, int(timeout * 1000))
        payload = can_id.to_bytes(4, "big") + data
        self._check_open()  # before the lock, which a shutdown may be waiting for
        with self._lock:
            self._check_open()
            tx = self._tx_msg
            tx.ProtocolID = pt.CAN
            tx.TxFlags = pt.CAN_29BIT_ID if msg.is_extended_id else 0
            tx.DataSize = len(payload)
            ctypes.memmove(tx.Data, payload, len(payload))
            count = ctypes.c_ulong(1)
            status = self._api.PassThruWriteMsgs(self._channel_id, ctypes.byref(tx), ctypes.byref(count),
                                                 timeout_ms)
            if status == pt.STATUS_NOERROR and count.value == 1:
                if self._own:
                    self._sent_at.append(time.time())  # in send order, as the echoes come
                return
            if status in (pt.STATUS_NOERROR, pt.ERR_TIMEOUT, pt.ERR_BUFFER_FULL):
                name = pt.status_name(status if status != pt.STATUS_NOERROR else pt.ERR_TIMEOUT)
                raise can.CanTimeoutError(f"PassThruWriteMsgs did not send the frame within {timeout_ms} ms ({name})",
                                          error_code=status or pt.ERR_TIMEOUT)
            self._operation("PassThruWriteMsgs", status)

    def _read(self, wait_ms: int) -> None:
        """Takes what the library has into _pending, waiting up to wait_ms for
        the first record; to be called under _rx_lock."""
        api, buffer = self._api, self._rx_buffer
        count = ctypes.c_ulong(1)
        status = api.PassThruReadMsgs(self._channel_id, buffer, ctypes.byref(count), wait_ms)
        got = min(count.value, 1)
        if got:
            # The library returns a waiting read only once it has all it was asked
            # for: wait for one, then take what else is there without waiting.
            more = ctypes.c_ulong(READ_BATCH - 1)
            status = api.PassThruReadMsgs(self._channel_id, ctypes.byref(buffer[1]), ctypes.byref(more), 0)
            got += min(more.value, READ_BATCH - 1)
        handed_over = time.time()
        if status not in (pt.STATUS_NOERROR, pt.ERR_BUFFER_EMPTY, pt.ERR_TIMEOUT):
            text = str(pt.CallError("PassThruReadMsgs", status, api.last_error()))
            self._take(got, handed_over)
            raise can.CanOperationError(text, error_code=status)
        self._take(got, handed_over)

    def _take(self, count: int, handed_over: float) -> None:
        """Queues the records read, each with its time: the counter's on the
        wall clock, an echo's send time, or the hand-over for the unstamped."""
        view, header, size = self._rx_view, pt.MSG_HEADER, ctypes.sizeof(pt.PASSTHRU_MSG)
        clock, sent_at, pending = self._clock, self._sent_at, self._pending
        for at in range(0, count * size, size):
            _, rx_status, _, stamp, length, _ = header.unpack_from(view, at)
            length = min(length, pt.DATA_SIZE)
            start = at + header.size
            if stamp:
                when: Any = clock.counter(stamp, handed_over)
            elif rx_status & pt.TX_MSG_TYPE and sent_at:
                when = sent_at.popleft()
            else:
                when = handed_over
            pending.append((rx_status, when, bytes(view[start:start + length])))

    def _message(self, rx_status: int, when: Any, data: bytes) -> Optional[can.Message]:
        """The frame a record carries, or None for records that are none."""
        if rx_status & pt.TX_MSG_TYPE:
            if not self._own:
                return None  # dropped here too, for libraries that ignore LOOPBACK 0
        elif rx_status & (pt.START_OF_MESSAGE | pt.TX_INDICATION):
            return None
        if len(data) < 4:
            return None
        can_id = int.from_bytes(data[:4], "big") & 0x1FFFFFFF
        clock = self._clock
        timestamp = clock.at_counter(when) if isinstance(when, int) else clock.at_host(when)
        return can.Message(timestamp=timestamp, arbitration_id=can_id, channel=LOG_CHANNEL,
                           is_extended_id=bool(rx_status & pt.CAN_29BIT_ID) or can_id > 0x7FF,
                           is_rx=not rx_status & pt.TX_MSG_TYPE, data=data[4:])

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            # Looked at before the lock: Python's locks are not fair, and a
            # shutdown waiting for this one must not wait on every slice.
            self._check_open()
            with self._rx_lock:
                self._check_open()
                if not self._pending:
                    left = READ_SLICE_MS if deadline is None else (deadline - time.monotonic()) * 1000
                    self._read(int(min(READ_SLICE_MS, max(0.0, left))))
                while self._pending:
                    msg = self._message(*self._pending.popleft())
                    if msg is not None:
                        # Echoes bypass the adapter's filters: python-can checks them.
                        return msg, self._filtered_in_adapter and msg.is_rx
            if deadline is not None and time.monotonic() >= deadline:
                return None, False

    def flush_tx_buffer(self) -> None:
        with self._lock:
            self._check_open()
            self._operation("PassThruIoctl(CLEAR_TX_BUFFER)",
                            self._api.PassThruIoctl(self._channel_id, pt.CLEAR_TX_BUFFER, None, None))

    # ---- end ---------------------------------------------------------------

    def shutdown(self) -> None:
        self._closing = True  # first, so that no read or send starts again
        with self._done_lock:
            if self._done:
                return
            self._done = True
        if hasattr(self, "_periodic_tasks"):
            super().shutdown()
        # A read in progress ends within its slice; then nothing touches the channel.
        with self._rx_lock, self._lock:
            if self._connected:
                self._connected = False
                self._quietly("PassThruDisconnect", self._api.PassThruDisconnect(self._channel_id))
            if self._opened:
                self._opened = False
                self._quietly("PassThruClose", self._api.PassThruClose(self._device_id))

    def _quietly(self, call: str, status: int) -> None:
        if status != pt.STATUS_NOERROR:
            log.warning("%s: %s", self._device.name, pt.CallError(call, status, self._api.last_error()))

    def __del__(self) -> None:
        if "_done_lock" not in self.__dict__:
            return
        base = getattr(super(), "__del__", None)
        if base is not None:
            base()  # newer python-can warns of a bus not shut down, then shuts it down
        elif not self._done:
            if hasattr(self, "_periodic_tasks"):  # made whole, then forgotten
                logging.getLogger("can").warning("%s was not properly shut down", type(self).__name__)
            try:
                self.shutdown()
            except Exception:  # nothing to tell at collection; the library may be unloading
                pass

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        return [{"interface": "j2534", "channel": d.name} for d in devices.registered_devices()
                if not d.protocols or "CAN" in d.protocols]
