"""python-can interface for SAE J2534-1 04.04 pass-through libraries."""
from .bus import J2534Bus
from .uds import TimeoutException, UdsConnection

__all__ = ["J2534Bus", "UdsConnection", "TimeoutException"]
__version__ = "3.0.0"
