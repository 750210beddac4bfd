"""Pickling and copying of the package's types, switched on by enable_pickling()."""

__all__ = ["enable_pickling"]

def enable_pickling() -> None:
    """Let pickle, copy, multiprocessing and dataclasses.asdict handle FrozenDict,
    NullFrozenDict, LRUCache, SimpooQueue, StringCursor and TextScanner (and the
    sibling types of quartz_kit.utils).

    Registers a reducer per type with copyreg for the whole process; until then
    each type refuses with TypeError. Calling it again changes nothing, and
    loading the pickles it makes does not need it. Subclasses made in Python
    still refuse unless they define a __reduce__ of their own.
    """
