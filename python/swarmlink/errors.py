"""The exceptions of the swarmlink package."""

from ._own_api import OwnMembers


class SwarmlinkError(Exception, metaclass=OwnMembers):
    """Base of the errors this package raises itself (bad input raises TypeError or ValueError)."""


class NoBaseStation(SwarmlinkError):
    """Communication could not start: no base station is attached, or it is held by another
    program or driver (``swarmlink-doctor`` tells which)."""


class SwarmClosed(SwarmlinkError):
    """A call on a Swarm, or on one of its Robots, after the Swarm was closed (or before its start
    while another Swarm runs). The library holds one robot table per process, so the call would
    otherwise reach the robots that another Swarm drives."""
