"""Adapter timestamps as wall-clock seconds that never go back.

A J2534 Timestamp is a 32-bit microsecond counter: it wraps every 71.6
minutes. A step forward of less than half the counter's range is taken as
time passing (across a wrap, if the counter went round); a larger one is a
record older than the last (or a stray value) and does not move the clock.

The counter is put on the wall clock by the smallest offset seen between
the host's time when a record was handed over and the record's counter
time: a record cannot have arrived after it was handed over, so the
smallest offset is the truest one, and no timestamp is later than the
moment its record was handed over. Timestamps handed out never go back.
"""
from typing import Optional

RANGE = 1 << 32
HALF = RANGE >> 1


class Timestamps:
    def __init__(self) -> None:
        self._offset: Optional[float] = None  # wall-clock seconds at unwrapped counter 0
        self._raw: Optional[int] = None       # the latest counter value taken as time
        self._base = 0                        # microseconds of the wraps so far
        self._last: Optional[float] = None    # the latest timestamp handed out
        self.wraps = 0

    def counter(self, raw: int, handed_over: float) -> int:
        """The unwrapped counter time of a stamped record (raw not 0) that was
        handed over at the host time handed_over; it moves the anchor back
        when it shows that the anchor was late."""
        raw &= RANGE - 1
        if self._raw is None:
            self._raw = raw
        else:
            step = (raw - self._raw) % RANGE
            if step < HALF:
                if raw < self._raw:
                    self._base += RANGE
                    self.wraps += 1
                self._raw = raw
        us = self._base + self._raw
        offset = handed_over - us / 1e6
        if self._offset is None or offset < self._offset:
            self._offset = offset
        return us

    def at_counter(self, us: int) -> float:
        """The timestamp of a record at unwrapped counter time us."""
        assert self._offset is not None, "counter() comes first"
        return self.at_host(self._offset + us / 1e6)

    def at_host(self, seconds: float) -> float:
        """The timestamp of a record at a host time (an echo's send time, or
        the hand-over of a record the library left unstamped)."""
        if self._last is not None and seconds < self._last:
            seconds = self._last
        self._last = seconds
        return seconds
