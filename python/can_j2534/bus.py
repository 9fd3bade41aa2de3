"""A J2534 04.04 CAN channel as a python-can bus."""
import collections
import ctypes
import logging
import os
import threading
import time

import can

from . import devices, passthru as pt
from .timestamps import Timestamps

log = logging.getLogger("can.j2534")

READ_SLICE_MS = 100  # longest single wait in the library, so that shutdown stays prompt
READ_BATCH = 64      # records taken per read once one has arrived
MAX_BITRATE = 1_000_000


def _open_library(path):
    if pt.WINDOWS:
        devices.check_bitness(path)
    return pt.Library(path)


class J2534Bus(can.BusABC):
    """A CAN channel of a J2534 04.04 pass-through device.

    :param channel: a registered device name, the path of a J2534 library, or
        None for the one registered device.
    :param bitrate: bit/s, passed to PassThruConnect.
    :param receive_own_messages: deliver the echoes of sent frames (is_rx False).
    :param protocol: "CAN".
    :param listen_only: with the remote client library (libj2534-remote), attach as a
        listener of j2534d: receive a copy of what the device's owner receives, send
        nothing; filters are then applied here.
    """

    def __init__(self, channel=None, bitrate=500000, can_filters=None, receive_own_messages=False,
                 protocol="CAN", listen_only=False, **kwargs):
        self._done = False
        self._done_lock = threading.Lock()
        self._connected = False
        self._opened = False
        self._lock = threading.Lock()     # every call but reads, with its last-error text
        self._rx_lock = threading.Lock()  # reads and the records they took
        self._pending = collections.deque()
        self._own = bool(receive_own_messages)
        self._listen_only = bool(listen_only)
        self._clock = Timestamps()
        self._filtered_in_adapter = False
        self._software_reason = ""

        if protocol != pt.CAN and str(protocol).upper() != "CAN":
            raise can.CanInitializationError(f"protocol {protocol!r} is not supported: this bus speaks CAN")
        if kwargs.get("fd"):
            raise can.CanInitializationError("J2534 04.04 has no CAN FD channel")
        if isinstance(bitrate, bool) or not isinstance(bitrate, int) or not 0 < bitrate <= MAX_BITRATE:
            raise can.CanInitializationError(f"bitrate {bitrate!r} is not a CAN bit rate "
                                             f"(an integer from 1 to {MAX_BITRATE} bit/s)")
        if self._listen_only:
            # The client library reads it when it starts a session with j2534d.
            os.environ["J2534_REMOTE_LISTEN"] = "1"
        try:
            self._device = devices.resolve(channel)
            self._api = _open_library(self._device.library)
        except (devices.DeviceError, pt.LoadError) as e:
            raise can.CanInterfaceNotImplementedError(str(e)) from None
        self._bitrate = bitrate
        self.channel = self._device.name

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
            if not self._listen_only:  # a listener sees what the owner's channel loops back
                self._set_config(pt.LOOPBACK, 1 if self._own else 0)
            self._rx_buffer = (pt.PASSTHRU_MSG * READ_BATCH)()
            self._rx_view = memoryview(self._rx_buffer).cast("B")
            self._tx_msg = pt.PASSTHRU_MSG()
            super().__init__(channel, can_filters=can_filters, **kwargs)
        except BaseException:
            self.shutdown()
            raise

    # ---- set-up ------------------------------------------------------------

    def _check_init(self, call, status, what=""):
        if status != pt.STATUS_NOERROR:
            error = pt.CallError(call, status, self._api.last_error())
            raise can.CanInitializationError(f"{self._device.name}{what}: {error}", error_code=status)

    def _read_firmware(self):
        firmware, dll, api_version = (ctypes.create_string_buffer(80) for _ in range(3))
        status = self._api.PassThruReadVersion(self._device_id, firmware, dll, api_version)
        return firmware.value.decode("latin-1") if status == pt.STATUS_NOERROR else "unknown"

    def _set_config(self, parameter, value):
        item = pt.SCONFIG(parameter, value)
        items = pt.SCONFIG_LIST(1, ctypes.pointer(item))
        self._check_init("PassThruIoctl(SET_CONFIG)",
                         self._api.PassThruIoctl(self._channel_id, pt.SET_CONFIG, ctypes.byref(items), None))

    def _describe(self):
        vendor = f", {self._device.vendor}" if self._device.vendor else ""
        info = (f"{self._device.name}{vendor}: firmware {self._firmware}, CAN at {self._bitrate} bit/s, "
                f"library {self._device.library}")
        if self._software_reason:
            info += f"; filters in software: {self._software_reason}"
        self.channel_info = info

    # ---- filters -----------------------------------------------------------

    def _operation(self, call, status):
        """Raises CanOperationError for a failed call; to be called under _lock."""
        if status != pt.STATUS_NOERROR:
            error = pt.CallError(call, status, self._api.last_error())
            raise can.CanOperationError(str(error), error_code=status)

    def _start_pass_filter(self, can_id, can_mask, extended):
        width = 0x1FFFFFFF if extended else 0x7FF
        flags = pt.CAN_29BIT_ID if extended else 0
        mask, pattern = pt.PASSTHRU_MSG(), pt.PASSTHRU_MSG()
        for msg, value in ((mask, can_mask & width), (pattern, can_id & can_mask & width)):
            msg.ProtocolID = pt.CAN
            msg.TxFlags = flags
            msg.DataSize = 4
            msg.Data[0:4] = list(value.to_bytes(4, "big"))
        filter_id = ctypes.c_ulong()
        status = self._api.PassThruStartMsgFilter(self._channel_id, pt.PASS_FILTER, ctypes.byref(mask),
                                                  ctypes.byref(pattern), None, ctypes.byref(filter_id))
        if status != pt.STATUS_NOERROR:
            raise pt.CallError("PassThruStartMsgFilter", status, self._api.last_error())

    def _apply_filters(self, filters):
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
                    try:
                        self._start_pass_filter(0, 0, extended)
                    except pt.CallError as e:
                        raise can.CanOperationError(str(e), error_code=e.status) from None
            self._software_reason = reason
            if reason:
                log.info("%s: filters in software: %s", self._device.name, reason)
            self._describe()

    # ---- transfer ----------------------------------------------------------

    def _check_open(self):
        if not self._connected:
            raise can.CanOperationError("the J2534 bus is shut down")

    def send(self, msg, timeout=None):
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
            if status != pt.STATUS_NOERROR or count.value != 1:
                self._operation("PassThruWriteMsgs", status if status != pt.STATUS_NOERROR else pt.ERR_TIMEOUT)

    def _read(self, wait_ms):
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
        if status not in (pt.STATUS_NOERROR, pt.ERR_BUFFER_EMPTY, pt.ERR_TIMEOUT):
            text = str(pt.CallError("PassThruReadMsgs", status, api.last_error()))
            self._take(got)
            raise can.CanOperationError(text, error_code=status)
        self._take(got)

    def _take(self, count):
        view, header, size = self._rx_view, pt.MSG_HEADER, ctypes.sizeof(pt.PASSTHRU_MSG)
        for at in range(0, count * size, size):
            _, rx_status, _, stamp, length, _ = header.unpack_from(view, at)
            length = min(length, pt.DATA_SIZE)
            start = at + header.size
            self._pending.append((rx_status, stamp, bytes(view[start:start + length])))

    def _message(self, rx_status, stamp, data):
        """The frame a record carries, or None for records that are none."""
        if rx_status & pt.TX_MSG_TYPE:
            if not self._own:
                return None  # dropped here too, for libraries that ignore LOOPBACK 0
        elif rx_status & (pt.START_OF_MESSAGE | pt.TX_INDICATION):
            return None
        if len(data) < 4:
            return None
        can_id = int.from_bytes(data[:4], "big") & 0x1FFFFFFF
        return can.Message(timestamp=self._clock.stamp(stamp), arbitration_id=can_id,
                           is_extended_id=bool(rx_status & pt.CAN_29BIT_ID) or can_id > 0x7FF,
                           is_rx=not rx_status & pt.TX_MSG_TYPE, data=data[4:])

    def _recv_internal(self, timeout):
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            with self._rx_lock:
                if not self._connected:
                    raise can.CanOperationError("the J2534 bus is shut down")
                if not self._pending:
                    left = READ_SLICE_MS if deadline is None else (deadline - time.monotonic()) * 1000
                    self._read(int(min(READ_SLICE_MS, max(0.0, left))))
                while self._pending:
                    rx_status, stamp, data = self._pending.popleft()
                    msg = self._message(rx_status, stamp, data)
                    if msg is not None:
                        # Echoes bypass the adapter's filters: python-can checks them.
                        return msg, self._filtered_in_adapter and msg.is_rx
            if deadline is not None and time.monotonic() >= deadline:
                return None, False

    def flush_tx_buffer(self):
        with self._lock:
            self._check_open()
            self._operation("PassThruIoctl(CLEAR_TX_BUFFER)",
                            self._api.PassThruIoctl(self._channel_id, pt.CLEAR_TX_BUFFER, None, None))

    # ---- end ---------------------------------------------------------------

    def shutdown(self):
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

    def _quietly(self, call, status):
        if status != pt.STATUS_NOERROR:
            log.warning("%s: %s", self._device.name, pt.CallError(call, status, self._api.last_error()))

    def __del__(self):
        if "_done_lock" in self.__dict__:
            try:
                self.shutdown()
            except Exception:  # nothing to tell at collection; the library may be unloading
                pass

    @staticmethod
    def _detect_available_configs():
        return [{"interface": "j2534", "channel": d.name} for d in devices.registered_devices()
                if not d.protocols or "CAN" in d.protocols]
