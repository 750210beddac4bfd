"""Pickling and copying of the package's types, switched on by enable_pickling().

By default every type refuses pickle and the copy module. enable_pickling()
registers a reducer per type in copyreg's dispatch table, which pickle, copy
(and so multiprocessing and dataclasses.asdict) consult before a type's own
__reduce_ex__ and __reduce__; the types themselves are left as they are.

Pickles made here name the public types and the module-level functions below
(``quartz_kit._pickling._string_cursor``, ``_text_scanner``,
``_null_frozen_dict`` and ``_ttl_cache``), so they
load in any process without enable_pickling(). Those names are part of the
stored format: keep them, and keep their signatures.

The dispatch table is keyed by exact type: subclasses made in Python still
refuse unless they define a __reduce__ of their own.
"""

from __future__ import annotations

import copyreg
from collections import deque
from collections.abc import Callable
from itertools import chain
from typing import Any

from quartz_kit.expiring_map import TTLCache
from quartz_kit.frozen import NULL_FROZEN_DICT, FrozenDict, NullFrozenDict
from quartz_kit.plain_fifo import SimpooQueue
from quartz_kit.recency_map import LRUCache
from quartz_kit.scanner import TextScanner
from quartz_kit.text_scanner import StringCursor
from quartz_kit.utils import BasicHashable, CacheKey, HashableValues

__all__ = ["enable_pickling"]


def enable_pickling() -> None:
    """Let pickle, copy, multiprocessing and dataclasses.asdict handle
    FrozenDict, NullFrozenDict, LRUCache, TTLCache, SimpooQueue, StringCursor
    and TextScanner, and the sibling types of quartz_kit.utils.

    Registers the reducers with copyreg for the whole process; calling it
    again changes nothing. Loading the pickles does not need it.
    """
    for cls, reducer in _REDUCERS.items():
        copyreg.pickle(cls, reducer)


# The values are frozen already, so building from the items gives an equal
# mapping in the same order with the same hash. deepcopy copies the items
# first, which matters for values freezing passed through (a bytearray).
def _reduce_frozen_dict(fd: FrozenDict[Any, Any]) -> tuple[Any, ...]:
    return FrozenDict, (fd.items(),)


def _reduce_null_frozen_dict(nfd: NullFrozenDict) -> tuple[Any, ...]:
    if nfd is NULL_FROZEN_DICT:
        return _null_frozen_dict, ()  # stays the module's one instance
    return NullFrozenDict, ()


def _null_frozen_dict() -> NullFrozenDict:
    return NULL_FROZEN_DICT


# The entries are handed over as items, least recently used first, and set one
# by one on the new cache: that restores the recency order and so what is
# evicted next. Entries (unlike constructor arguments) are stored after the new
# cache is memoised, so a cache that reaches itself through a value pickles and
# deep-copies too.
def _reduce_lru_cache(cache: LRUCache[Any, Any]) -> tuple[Any, ...]:
    return LRUCache, (cache.capacity, _is_thread_safe(cache)), None, None, iter(cache.items())


def _is_thread_safe(cache: LRUCache[Any, Any]) -> bool:
    return cache.thread_safe


# The live entries go as state, each with the seconds it has left by the
# cache's clock, and are set after the new cache is memoised (a cache reaching
# itself through a value pickles too), least recently used first: so each has
# about the same time left by the loading cache's clock, and the recency order
# is kept. A timer given to the cache is pickled with it.
def _reduce_ttl_cache(cache: TTLCache[Any, Any]) -> tuple[Any, ...]:
    return _ttl_cache, (cache.capacity, cache.ttl, cache.thread_safe, cache.timer), cache.__getstate__()


def _ttl_cache(capacity: int, ttl: float, thread_safe: bool, timer: Any) -> TTLCache[Any, Any]:
    return TTLCache(capacity, ttl, thread_safe=thread_safe, timer=timer)


def _reduce_simpoo_queue(queue: SimpooQueue[Any]) -> tuple[Any, ...]:
    return SimpooQueue, (_queue_items(queue),)


def _queue_items(queue: SimpooQueue[Any]) -> list[Any]:
    """The queue's items, front to back, leaving the queue as it was."""
    # The queue has no look at its items that leaves them in place, so they
    # are drained into a list and the list is put back. Both steps run inside
    # one native call (the chain consumed by a zero-length deque): no bytecode
    # runs between them, so no other thread, signal handler or collection pass
    # finds the queue empty or adds to it meanwhile. Neither step fails part
    # way: list.extend sizes the list from len(queue) before taking an item,
    # and the queue still has the slots the items came from.
    items: list[Any] = []
    deque(chain(map(items.extend, (queue,)), map(queue.extend, (items,))), maxlen=0)
    return items


def _reduce_string_cursor(cursor: StringCursor) -> tuple[Any, ...]:
    return _string_cursor, (cursor.collection, cursor.index, cursor.allow_neg)


def _string_cursor(text: str, index: int, allow_negative: bool) -> StringCursor:
    cursor = StringCursor(text, allow_negative=allow_negative)
    cursor.index = index
    return cursor


# A scanner's last match is not kept (the restored one has none): it would
# pickle a second copy of the text, and a restored scanner that has not
# scanned yet has no match either.
def _reduce_text_scanner(scanner: TextScanner) -> tuple[Any, ...]:
    return _text_scanner, (scanner.collection, scanner.index, scanner.allow_neg, scanner.filename)


def _text_scanner(text: str, index: int, allow_negative: bool, filename: str | None = None) -> TextScanner:
    scanner = TextScanner(text, filename, allow_negative=allow_negative)
    scanner.index = index
    return scanner


# The values are the whole state of the sibling types; the base type has none.
def _reduce_hashable(obj: HashableValues[Any] | CacheKey) -> tuple[Any, ...]:
    return type(obj), obj.values


def _reduce_basic_hashable(obj: BasicHashable) -> tuple[Any, ...]:
    return BasicHashable, ()


_REDUCERS: dict[type, Callable[[Any], tuple[Any, ...]]] = {
    FrozenDict: _reduce_frozen_dict,
    NullFrozenDict: _reduce_null_frozen_dict,
    LRUCache: _reduce_lru_cache,
    TTLCache: _reduce_ttl_cache,
    SimpooQueue: _reduce_simpoo_queue,
    StringCursor: _reduce_string_cursor,
    TextScanner: _reduce_text_scanner,
    BasicHashable: _reduce_basic_hashable,
    HashableValues: _reduce_hashable,
    CacheKey: _reduce_hashable,
}
