"""LRUCache: a fixed-capacity least-recently-used cache on native memory,
optionally guarded by a re-entrant lock."""

from collections.abc import Hashable, Iterable, Iterator
from types import GenericAlias, TracebackType
from typing import Any, ClassVar, Generic, NoReturn, Self, SupportsInt, TypeVar, final, overload

from _typeshed import SupportsKeysAndGetItem
from typing_extensions import CapsuleType

_K = TypeVar("_K", bound=Hashable)
_V = TypeVar("_V")
_T = TypeVar("_T")

__pyx_capi__: dict[str, CapsuleType]
"""Native exports for other extension modules: "MISSING" ("PyObject *"), the
sentinel that marks absence for the native method table (not a module
attribute)."""

__test__: dict[str, Any]
"""Doctest entries of the module (empty)."""

@final
class LRUCache(Generic[_K, _V]):
    """A mapping of at most `capacity` entries that forgets its least recently
    used entry to make room for a new one. Reading an entry with `get` or `[]`
    (or `setdefault`) makes it the most recent; `peek`, `has` and `in` leave
    the order as it is. Keys may be any hashable objects. Iteration, `keys()`,
    `values()` and `items()` run from the least to the most recently used
    entry, each on a fresh snapshot."""

    __pyx_vtable__: ClassVar[CapsuleType]
    """The native method table, for other extension modules."""

    def __init__(self, capacity: SupportsInt, thread_safe: object = False) -> None:
        """Create an empty cache of `capacity` entries; a capacity of 0, or one
        above 2**28 (the maximum), means the default capacity, 128. A float is
        truncated; a negative capacity raises OverflowError. With a true
        `thread_safe`, every operation takes the cache's re-entrant lock.
        Creating a cache takes memory for neither its capacity nor its table:
        both grow with the entries."""

    def clear(self) -> None:
        """Remove every entry and reset `hits` and `misses` to 0."""

    def length(self) -> int:
        """The number of entries, as `len(cache)`."""

    def has(self, key: _K) -> bool:
        """Whether `key` is present; the order of use is left as it is, and no
        hit or miss is counted."""

    @overload
    def get(self, key: _K, default: None = None) -> _V | None:
        """The value of `key`, which becomes the most recently used entry, or
        `default` when `key` is absent. Counts a hit or a miss."""
    @overload
    def get(self, key: _K, default: _V | _T) -> _V | _T: ...
    def set(self, key: _K, value: _V) -> None:
        """Set `key` to `value` and make it the most recently used entry; a new
        key in a full cache evicts the least recently used one. An existing
        entry keeps the key object it was created with. MemoryError when the
        cache cannot grow (the cache is then unchanged)."""

    def delete(self, key: _K) -> None:
        """Remove `key` if present; an absent key is no error."""

    @overload
    def pop(self, key: _K, default: None = None) -> _V | None:
        """Remove `key` and return its value, or return `default` when it is
        absent."""
    @overload
    def pop(self, key: _K, default: _V | _T) -> _V | _T: ...
    @overload
    def peek(self, key: _K, default: None = None) -> _V | None:
        """The value of `key`, or `default`, leaving the order of use as it is;
        counts neither a hit nor a miss."""
    @overload
    def peek(self, key: _K, default: _V | _T) -> _V | _T: ...
    def popitem(self) -> tuple[_K, _V]:
        """Remove and return the least recently used `(key, value)` pair;
        KeyError when the cache is empty."""

    @overload
    def setdefault(self: LRUCache[_K, _T | None], key: _K, default: None = None) -> _T | None:
        """The value of `key`, which becomes the most recently used entry; when
        `key` is absent, set it to `default` (evicting the least recently used
        entry of a full cache) and return `default`. One lookup; counts neither
        a hit nor a miss."""
    @overload
    def setdefault(self, key: _K, default: _V) -> _V: ...
    @overload
    def update(self, mapping_or_pairs: SupportsKeysAndGetItem[_K, _V] = ..., /, **kwargs: _V) -> None:
        """Set every entry of a mapping (anything with `keys()`, in that
        order), or every `(key, value)` pair of an iterable, then each keyword
        argument: each one as `set` does, so that the last ones are the most
        recently used. An error stops the update; the entries set before it
        stay."""
    @overload
    def update(self, mapping_or_pairs: Iterable[tuple[_K, _V]], /, **kwargs: _V) -> None: ...
    def reset_stats(self) -> None:
        """Set `hits` and `misses` back to 0."""

    @property
    def hits(self) -> int:
        """Lookups by `get` and `[]` that found their key, since the cache was
        created or last cleared, or `reset_stats()` was called."""

    @property
    def misses(self) -> int:
        """Lookups by `get` and `[]` that did not find their key, since the
        cache was created or last cleared, or `reset_stats()` was called."""

    def keys(self) -> list[_K]:
        """A new list of the keys, from the least to the most recently used."""

    def values(self) -> list[_V]:
        """A new list of the values, from the least to the most recently used
        entry."""

    def items(self) -> list[tuple[_K, _V]]:
        """A new list of the `(key, value)` pairs, from the least to the most
        recently used."""

    def _lock_it(self) -> None:
        """Take the lock of a thread-safe cache and keep it until `_unlock_it`
        (nested holds need as many releases); nothing for a cache that is not
        thread-safe."""

    def _unlock_it(self) -> None:
        """Give back a hold taken by `_lock_it`; RuntimeError when this thread
        holds none."""

    def __enter__(self) -> Self:
        """Hold the lock for a `with` block, as `_lock_it` does; returns the
        cache."""

    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> None:
        """Give back the hold taken by `__enter__`; an exception of the block
        propagates."""

    @property
    def capacity(self) -> int:
        """The largest number of entries (after the defaulting of 0 and of
        capacities above the maximum)."""

    @property
    def thread_safe(self) -> bool:
        """Whether the cache was built with its lock."""

    @property
    def head(self) -> _K | None:
        """The least recently used key, or None when the cache is empty."""

    @property
    def tail(self) -> _K | None:
        """The most recently used key, or None when the cache is empty."""

    def __len__(self) -> int:
        """The number of entries."""

    def __contains__(self, key: object, /) -> bool:
        """Whether `key` is present, as `has`."""

    def __getitem__(self, key: _K, /) -> _V:
        """The value of `key`, which becomes the most recently used entry;
        KeyError when it is absent. Counts a hit or a miss."""

    def __setitem__(self, key: _K, value: _V, /) -> None:
        """Set `key` to `value`, as `set`."""

    def __delitem__(self, key: _K, /) -> None:
        """Remove `key`; KeyError when it is absent."""

    def __iter__(self) -> Iterator[_K]:
        """Iterate over a snapshot of the keys, from the least to the most
        recently used."""

    def __reversed__(self) -> Iterator[_K]:
        """Iterate over a snapshot of the keys, from the most to the least
        recently used."""

    def __reduce__(self) -> NoReturn:
        """Refuse pickling and copying: TypeError "LRUCache cannot be
        pickled"."""

    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """`LRUCache[str, int]` at run time, for annotations."""

    def __sizeof__(self) -> int:
        """The size of the object with its native slot table and node pool, in
        bytes."""
