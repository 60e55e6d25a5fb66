"""The C calls of libswarmlink, one ctypes function per call of swarmlink-lib.h.

Every function of the header is here under its C name, with its exact argument and result types
(``argtypes``/``restype``), so ``swarmlink.capi.getRFQuality(1001)`` returns the double the C call
returns. These are the raw calls: ctypes converts a Python int to a ``signed char`` by cutting
it to eight bits (200 becomes -56), and an array must hold as many entries as the call reads or
writes. The classes of the ``swarmlink`` package check their input and do not have these traps.

Arrays: a ``const int *`` argument takes a ``(ctypes.c_int * n)`` array; the ``FromAll`` queries
take ``(ctypes.c_int * 8 * n)()`` (or ``* 4`` for the ground sensors), one row per registered
robot.

The library is loaded when the first call (or ``library``) is used, not on import, so that the
package's documentation reads without it: from ``$SWARMLINK_LIBRARY`` when that is set, else the
copy installed with this package, else ``libswarmlink.so.1`` through the dynamic loader. A
library that cannot be loaded raises :class:`LibraryNotFound` at that first use, and again at
every later one.
"""

from __future__ import annotations

import ctypes
import threading
from ctypes import POINTER, c_byte, c_double, c_int, c_longlong, c_ubyte, c_uint, c_void_p
from typing import Any

from ._loader import LIBRARY_VARIABLE, SONAME, LibraryNotFound, load

__all__ = ["library", "LibraryNotFound", "LIBRARY_VARIABLE", "SONAME"]

# Communication states (getCommunicationState).
SWARMLINK_STOPPED = 0
SWARMLINK_RUNNING = 1
SWARMLINK_PAUSED = 2
SWARMLINK_NO_BASE_STATION = -1
SWARMLINK_BASE_STATION_LOST = -2

_ProximityRows = POINTER(c_int * 8)
_GroundRows = POINTER(c_int * 4)

# Every call of the header: name -> (restype, argtypes).
_SIGNATURES: dict[str, tuple[Any, tuple[Any, ...]]] = {
    # --- Start and stop ---------------------------------------------------------------------------
    "startCommunication": (None, (POINTER(c_int), c_int)),
    "stopCommunication": (None, ()),
    "stopTransferData": (None, ()),
    "resumeTransferData": (None, ()),
    "getCommunicationState": (c_int, ()),

    # --- Registry ---------------------------------------------------------------------------------
    "getIdFromAddress": (c_int, (c_int,)),
    "setRobotAddresses": (None, (POINTER(c_int), c_int)),
    "setRobotAddress": (None, (c_int, c_int)),

    # --- Commands: speeds and colours -------------------------------------------------------------
    "setLeftSpeed": (None, (c_int, c_byte)),
    "setRightSpeed": (None, (c_int, c_byte)),
    "setLeftSpeedForAll": (None, (POINTER(c_byte),)),
    "setRightSpeedForAll": (None, (POINTER(c_byte),)),
    "setRed": (None, (c_int, c_ubyte)),
    "setGreen": (None, (c_int, c_ubyte)),
    "setBlue": (None, (c_int, c_ubyte)),
    "setRedForAll": (None, (POINTER(c_ubyte),)),
    "setGreenForAll": (None, (POINTER(c_ubyte),)),
    "setBlueForAll": (None, (POINTER(c_ubyte),)),

    # --- Commands: behaviour flags and calibration ------------------------------------------------
    "turnOnBackIR": (None, (c_int,)),
    "turnOffBackIR": (None, (c_int,)),
    "turnOnFrontIRs": (None, (c_int,)),
    "turnOffFrontIRs": (None, (c_int,)),
    "turnOnAllIRs": (None, (c_int,)),
    "turnOffAllIRs": (None, (c_int,)),
    "enableTVRemote": (None, (c_int,)),
    "disableTVRemote": (None, (c_int,)),
    "enableSleep": (None, (c_int,)),
    "disableSleep": (None, (c_int,)),
    "enableObstacleAvoidance": (None, (c_int,)),
    "disableObstacleAvoidance": (None, (c_int,)),
    "enableCliffAvoidance": (None, (c_int,)),
    "disableCliffAvoidance": (None, (c_int,)),
    "calibrateSensors": (None, (c_int,)),
    "calibrateSensorsForAll": (None, ()),
    "startOdometryCalibration": (None, (c_int,)),
    "resetFlagTX": (None, (c_int,)),

    # --- Commands: small LEDs and complete packets ------------------------------------------------
    "setSmallLed": (None, (c_int, c_int, c_int)),
    "turnOnSmallLeds": (None, (c_int,)),
    "turnOffSmallLeds": (None, (c_int,)),
    "setCompletePacket": (None, (c_int, c_ubyte, c_ubyte, c_ubyte, POINTER(c_ubyte), c_byte, c_byte, c_ubyte)),
    "setCompletePacketForAll": (None, (POINTER(c_int), POINTER(c_ubyte), POINTER(c_ubyte), POINTER(c_ubyte),
                                       POINTER(c_ubyte), POINTER(c_byte), POINTER(c_byte), POINTER(c_ubyte))),

    # --- Queries ----------------------------------------------------------------------------------
    "getProximity": (c_int, (c_int, c_int)),
    "getProximityAmbient": (c_int, (c_int, c_int)),
    "getGround": (c_int, (c_int, c_int)),
    "getGroundAmbient": (c_int, (c_int, c_int)),
    "getAllProximity": (None, (c_int, POINTER(c_int))),
    "getAllProximityAmbient": (None, (c_int, POINTER(c_int))),
    "getAllGround": (None, (c_int, POINTER(c_int))),
    "getAllGroundAmbient": (None, (c_int, POINTER(c_int))),
    "getAllProximityFromAll": (None, (_ProximityRows,)),
    "getAllProximityAmbientFromAll": (None, (_ProximityRows,)),
    "getAllGroundFromAll": (None, (_GroundRows,)),
    "getAllGroundAmbientFromAll": (None, (_GroundRows,)),
    "getBatteryAdc": (c_int, (c_int,)),
    "getBatteryPercent": (c_int, (c_int,)),
    "getAccX": (c_int, (c_int,)),
    "getAccY": (c_int, (c_int,)),
    "getAccZ": (c_int, (c_int,)),
    "getSelector": (c_int, (c_int,)),
    "getTVRemoteCommand": (c_int, (c_int,)),
    "getOdomTheta": (c_int, (c_int,)),
    "getOdomXpos": (c_int, (c_int,)),
    "getOdomYpos": (c_int, (c_int,)),
    "getLeftMotSteps": (c_int, (c_int,)),
    "getRightMotSteps": (c_int, (c_int,)),
    "getVerticalAngle": (c_int, (c_int,)),
    "robotIsCharging": (c_int, (c_int,)),
    "robotIsCharged": (c_int, (c_int,)),
    "buttonIsPressed": (c_int, (c_int,)),
    "getFlagTX": (c_int, (c_int, c_int)),
    "getFlagRX": (c_int, (c_int,)),
    "getRFQuality": (c_double, (c_int,)),
    "getAnswerAge": (c_longlong, (c_int,)),

    # --- Delivery confirmation --------------------------------------------------------------------
    "resetMessageIsSentFlag": (None, (c_int,)),
    "messageIsSent": (c_byte, (c_int,)),
    "waitForUpdate": (c_int, (c_int, c_uint)),
    "sendMessageToRobot": (
        c_int, (c_int, c_ubyte, c_ubyte, c_ubyte, POINTER(c_ubyte), c_byte, c_byte, c_ubyte, c_uint)
    ),
    "stopAllRobots": (c_int, (c_uint,)),

    # --- Engine and link entry points (for tools and tests) ---------------------------------------
    "openCommunication": (c_int, ()),
    "closeCommunication": (None, ()),
    "usb_send": (c_int, (POINTER(c_ubyte), c_int)),
    "usb_receive": (c_int, (POINTER(c_ubyte), c_int)),
    "speed": (c_ubyte, (c_byte,)),
    "transferData": (None, ()),
    "CommThread": (c_void_p, (c_void_p,)),
}

_load_lock = threading.Lock()


def _bind(library: ctypes.CDLL, name: str, restype: Any, argtypes: tuple[Any, ...]) -> Any:
    try:
        function = getattr(library, name)
    except AttributeError:
        raise LibraryNotFound(
            f"{library._name} has no {name}(): it is not libswarmlink, or one older than this package; "
            f"install the libswarmlink that came with it, or set {LIBRARY_VARIABLE} to that library's path"
        ) from None
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


def _load() -> None:
    with _load_lock:
        if "library" in globals():
            return
        library = load()
        # Every call bound before any is published: a library that lacks one is refused whole.
        bound = {name: _bind(library, name, restype, argtypes) for name, (restype, argtypes) in _SIGNATURES.items()}
        globals().update(bound)
        globals()["library"] = library


def __getattr__(name: str) -> Any:
    # Called only for names not bound yet: once loaded, every call is a plain module attribute.
    if name == "library" or name in _SIGNATURES:
        _load()
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
