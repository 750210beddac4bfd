# Reducers for pickle and copy, registered with copyreg on request.
__all__ = ["enable_pickling"]

# Makes pickle, copy, multiprocessing and dataclasses.asdict handle FrozenDict,
# NullFrozenDict, LRUCache, SimpooQueue, StringCursor and TextScanner; idempotent.
def enable_pickling() -> None: ...
