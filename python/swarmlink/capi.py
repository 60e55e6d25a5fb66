"""The C calls of libswarmlink, one ctypes function per call of swarmlink-lib.h.

Every function of the header is here under its C name, with its exact argument and result types
(``argtypes``/``restype``), so ``swarmlink.capi.getRFQuality(1001)`` returns the double the C call
returns. These are the raw calls: ctypes converts a Python int to a ``signed char`` by cutting
it to eight bits (200 becomes -56), and an array must hold as many entries as the call reads or
writes. The classes of the ``swarmlink`` package check their input and do not have these traps.

Arrays: a ``const int *`` argument takes a ``(ctypes.c_int * n)`` array; the ``FromAll`` queries
take ``(ctypes.c_int * 8 * n)()`` (or ``* 4`` for the ground sensors), one row per registered
robot.

The library is loaded when this module is imported: from ``$SWARMLINK_LIBRARY`` when that is
set, else the copy installed with this package, else ``libswarmlink.so.1`` through the dynamic
loader.
"""

from __future__ import annotations

import ctypes
from ctypes import POINTER, c_byte, c_double, c_int, c_longlong, c_ubyte, c_uint, c_void_p
from typing import Any, Callable

from ._loader import LIBRARY_VARIABLE, SONAME, LibraryNotFound, load

__all__ = ["library", "LibraryNotFound", "LIBRARY_VARIABLE", "SONAME"]

library: ctypes.CDLL = load()

_ProximityRows = POINTER(c_int * 8)
_GroundRows = POINTER(c_int * 4)


def _bind(name: str, restype: Any, *argtypes: Any) -> Callable[..., Any]:
    try:
        function = getattr(library, name)
    except AttributeError:
        raise LibraryNotFound(
            f"{library._name} has no {name}(): it is not libswarmlink, or one older than this package; "
            f"install the libswarmlink that came with it, or set {LIBRARY_VARIABLE} to that library's path"
        ) from None
    function.restype = restype
    function.argtypes = list(argtypes)
    return function  # type: ignore[no-any-return]


# --- Start and stop ------------------------------------------------------------------------------
startCommunication = _bind("startCommunication", None, POINTER(c_int), c_int)
stopCommunication = _bind("stopCommunication", None)
stopTransferData = _bind("stopTransferData", None)
resumeTransferData = _bind("resumeTransferData", None)

# Communication states (getCommunicationState).
SWARMLINK_STOPPED = 0
SWARMLINK_RUNNING = 1
SWARMLINK_PAUSED = 2
SWARMLINK_NO_BASE_STATION = -1
SWARMLINK_BASE_STATION_LOST = -2
getCommunicationState = _bind("getCommunicationState", c_int)

# --- Registry ------------------------------------------------------------------------------------
getIdFromAddress = _bind("getIdFromAddress", c_int, c_int)
setRobotAddresses = _bind("setRobotAddresses", None, POINTER(c_int), c_int)
setRobotAddress = _bind("setRobotAddress", None, c_int, c_int)

# --- Commands: speeds and colours ----------------------------------------------------------------
setLeftSpeed = _bind("setLeftSpeed", None, c_int, c_byte)
setRightSpeed = _bind("setRightSpeed", None, c_int, c_byte)
setLeftSpeedForAll = _bind("setLeftSpeedForAll", None, POINTER(c_byte))
setRightSpeedForAll = _bind("setRightSpeedForAll", None, POINTER(c_byte))
setRed = _bind("setRed", None, c_int, c_ubyte)
setGreen = _bind("setGreen", None, c_int, c_ubyte)
setBlue = _bind("setBlue", None, c_int, c_ubyte)
setRedForAll = _bind("setRedForAll", None, POINTER(c_ubyte))
setGreenForAll = _bind("setGreenForAll", None, POINTER(c_ubyte))
setBlueForAll = _bind("setBlueForAll", None, POINTER(c_ubyte))

# --- Commands: behaviour flags and calibration ---------------------------------------------------
turnOnBackIR = _bind("turnOnBackIR", None, c_int)
turnOffBackIR = _bind("turnOffBackIR", None, c_int)
turnOnFrontIRs = _bind("turnOnFrontIRs", None, c_int)
turnOffFrontIRs = _bind("turnOffFrontIRs", None, c_int)
turnOnAllIRs = _bind("turnOnAllIRs", None, c_int)
turnOffAllIRs = _bind("turnOffAllIRs", None, c_int)
enableTVRemote = _bind("enableTVRemote", None, c_int)
disableTVRemote = _bind("disableTVRemote", None, c_int)
enableSleep = _bind("enableSleep", None, c_int)
disableSleep = _bind("disableSleep", None, c_int)
enableObstacleAvoidance = _bind("enableObstacleAvoidance", None, c_int)
disableObstacleAvoidance = _bind("disableObstacleAvoidance", None, c_int)
enableCliffAvoidance = _bind("enableCliffAvoidance", None, c_int)
disableCliffAvoidance = _bind("disableCliffAvoidance", None, c_int)
calibrateSensors = _bind("calibrateSensors", None, c_int)
calibrateSensorsForAll = _bind("calibrateSensorsForAll", None)
startOdometryCalibration = _bind("startOdometryCalibration", None, c_int)
resetFlagTX = _bind("resetFlagTX", None, c_int)

# --- Commands: small LEDs and complete packets ---------------------------------------------------
setSmallLed = _bind("setSmallLed", None, c_int, c_int, c_int)
turnOnSmallLeds = _bind("turnOnSmallLeds", None, c_int)
turnOffSmallLeds = _bind("turnOffSmallLeds", None, c_int)
setCompletePacket = _bind(
    "setCompletePacket", None, c_int, c_ubyte, c_ubyte, c_ubyte, POINTER(c_ubyte), c_byte, c_byte, c_ubyte
)
setCompletePacketForAll = _bind(
    "setCompletePacketForAll",
    None,
    POINTER(c_int),
    POINTER(c_ubyte),
    POINTER(c_ubyte),
    POINTER(c_ubyte),
    POINTER(c_ubyte),
    POINTER(c_byte),
    POINTER(c_byte),
    POINTER(c_ubyte),
)

# --- Queries -------------------------------------------------------------------------------------
getProximity = _bind("getProximity", c_int, c_int, c_int)
getProximityAmbient = _bind("getProximityAmbient", c_int, c_int, c_int)
getGround = _bind("getGround", c_int, c_int, c_int)
getGroundAmbient = _bind("getGroundAmbient", c_int, c_int, c_int)
getAllProximity = _bind("getAllProximity", None, c_int, POINTER(c_int))
getAllProximityAmbient = _bind("getAllProximityAmbient", None, c_int, POINTER(c_int))
getAllGround = _bind("getAllGround", None, c_int, POINTER(c_int))
getAllGroundAmbient = _bind("getAllGroundAmbient", None, c_int, POINTER(c_int))
getAllProximityFromAll = _bind("getAllProximityFromAll", None, _ProximityRows)
getAllProximityAmbientFromAll = _bind("getAllProximityAmbientFromAll", None, _ProximityRows)
getAllGroundFromAll = _bind("getAllGroundFromAll", None, _GroundRows)
getAllGroundAmbientFromAll = _bind("getAllGroundAmbientFromAll", None, _GroundRows)
getBatteryAdc = _bind("getBatteryAdc", c_int, c_int)
getBatteryPercent = _bind("getBatteryPercent", c_int, c_int)
getAccX = _bind("getAccX", c_int, c_int)
getAccY = _bind("getAccY", c_int, c_int)
getAccZ = _bind("getAccZ", c_int, c_int)
getSelector = _bind("getSelector", c_int, c_int)
getTVRemoteCommand = _bind("getTVRemoteCommand", c_int, c_int)
getOdomTheta = _bind("getOdomTheta", c_int, c_int)
getOdomXpos = _bind("getOdomXpos", c_int, c_int)
getOdomYpos = _bind("getOdomYpos", c_int, c_int)
getLeftMotSteps = _bind("getLeftMotSteps", c_int, c_int)
getRightMotSteps = _bind("getRightMotSteps", c_int, c_int)
getVerticalAngle = _bind("getVerticalAngle", c_int, c_int)
robotIsCharging = _bind("robotIsCharging", c_int, c_int)
robotIsCharged = _bind("robotIsCharged", c_int, c_int)
buttonIsPressed = _bind("buttonIsPressed", c_int, c_int)
getFlagTX = _bind("getFlagTX", c_int, c_int, c_int)
getFlagRX = _bind("getFlagRX", c_int, c_int)
getRFQuality = _bind("getRFQuality", c_double, c_int)
getAnswerAge = _bind("getAnswerAge", c_longlong, c_int)

# --- Delivery confirmation -----------------------------------------------------------------------
resetMessageIsSentFlag = _bind("resetMessageIsSentFlag", None, c_int)
messageIsSent = _bind("messageIsSent", c_byte, c_int)
waitForUpdate = _bind("waitForUpdate", c_int, c_int, c_uint)
sendMessageToRobot = _bind(
    "sendMessageToRobot", c_int, c_int, c_ubyte, c_ubyte, c_ubyte, POINTER(c_ubyte), c_byte, c_byte, c_ubyte, c_uint
)
stopAllRobots = _bind("stopAllRobots", c_int, c_uint)

# --- Engine and link entry points (for tools and tests) ------------------------------------------
openCommunication = _bind("openCommunication", c_int)
closeCommunication = _bind("closeCommunication", None)
usb_send = _bind("usb_send", c_int, POINTER(c_ubyte), c_int)
usb_receive = _bind("usb_receive", c_int, POINTER(c_ubyte), c_int)
speed = _bind("speed", c_ubyte, c_byte)
transferData = _bind("transferData", None)
CommThread = _bind("CommThread", c_void_p, c_void_p)
