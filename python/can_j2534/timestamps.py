"""Adapter timestamps as wall-clock seconds that never go back.

A J2534 Timestamp is a 32-bit microsecond counter: it wraps every 71.6
minutes. A step forward of less than half the counter's range is taken as
time passing (across a wrap, if the counter went round); a larger one is a
record older than the last (or a stray value) and does not move the clock.
The counter is anchored to time.time() at the first stamped record.
"""
import time

RANGE = 1 << 32
HALF = RANGE >> 1


class Timestamps:
    def __init__(self, now=time.time):
        self._now = now
        self._anchor = None  # wall-clock seconds at unwrapped counter 0
        self._raw = 0        # the latest counter value taken as time
        self._base = 0       # microseconds of the wraps so far
        self._last = None    # the latest timestamp handed out
        self.wraps = 0

    def stamp(self, raw):
        raw &= RANGE - 1
        if raw == 0:
            # Unstamped (some libraries give their echoes none): the time of the
            # latest record, or the host's before any.
            seconds = self._now() if self._last is None else self._last
        elif self._anchor is None:
            self._raw = raw
            self._anchor = self._now() - raw / 1e6
            seconds = self._anchor + raw / 1e6
        else:
            step = (raw - self._raw) % RANGE
            if step < HALF:
                if raw < self._raw:
                    self._base += RANGE
                    self.wraps += 1
                self._raw = raw
            seconds = self._anchor + (self._base + self._raw) / 1e6
        if self._last is not None and seconds < self._last:
            seconds = self._last
        self._last = seconds
        return seconds
