"""The exceptions of the swarmlink package."""


class SwarmlinkError(Exception):
    """Base of the errors this package raises itself (bad input raises TypeError or ValueError)."""


class NoBaseStation(SwarmlinkError):
    """Communication could not start: no base station is attached, or it is held by another
    program or driver (``swarmlink-doctor`` tells which)."""
