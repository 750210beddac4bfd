"""quartz_kit.expiring_map: TTLCache, a least-recently-used cache whose entries expire."""

from collections.abc import Callable, Hashable, Iterable, Iterator, Mapping
from types import GenericAlias, TracebackType
from typing import (
    Any,
    ClassVar,
    Generic,
    NoReturn,
    Self,
    SupportsFloat,
    SupportsIndex,
    SupportsInt,
    TypeVar,
    final,
    overload,
)

from typing_extensions import CapsuleType

_K = TypeVar("_K", bound=Hashable)
_V = TypeVar("_V")
_T = TypeVar("_T")

__test__: dict[str, Any]

@final
class TTLCache(Generic[_K, _V]):
    """A least-recently-used cache of at most `capacity` entries, each of which
    expires `ttl` seconds after it was set (or after its own `ttl`).

    An expired entry is never returned and counts as absent for `in`, `len()`
    and iteration; it is dropped when an operation meets it, by `expire()`, and
    first when a full cache needs room (before the least recently used live
    entry). Time comes from a coarse monotonic clock, or from `timer`, a
    callable returning seconds as a float, read once per operation.
    """

    __pyx_vtable__: ClassVar[CapsuleType]
    def __init__(
        self,
        capacity: SupportsInt,
        ttl: SupportsFloat | SupportsIndex,
        *,
        thread_safe: object = False,
        timer: Callable[[], SupportsFloat | SupportsIndex] | None = None,
    ) -> None:
        """Make an empty cache. A capacity of 0 or above 2**28 means 128, as for
        LRUCache. `ttl` is in seconds and must be positive (`math.inf`: entries
        never expire). `thread_safe` true gives the cache LRUCache's re-entrant
        lock. Raises OverflowError for a negative capacity, ValueError for a
        `ttl` that is not positive, TypeError for a `timer` that is not callable.
        """
    @overload
    def get(self, key: _K, default: None = None) -> _V | None: ...
    @overload
    def get(self, key: _K, default: _V | _T) -> _V | _T:
        """The value of `key` if it is present and not expired (the entry becomes
        the most recently used, and counts as a hit), else `default` (a miss).
        """
    def set(self, key: _K, value: _V, ttl: SupportsFloat | SupportsIndex | None = None) -> None:
        """Store `value` under `key` as the most recently used entry, expiring
        `ttl` seconds from now (the cache's `ttl` when None). A full cache first
        drops an expired entry if it holds one, else its least recently used
        entry. Raises ValueError for a `ttl` that is not positive.
        """
    @overload
    def peek(self, key: _K, default: None = None) -> _V | None: ...
    @overload
    def peek(self, key: _K, default: _V | _T) -> _V | _T:
        """Like `get`, but the entry's recency and the hit and miss counts stay
        as they are."""
    def has(self, key: _K) -> bool:
        """Whether `key` is present and not expired; recency is left as it is."""
    def delete(self, key: _K) -> None:
        """Remove `key` if present; an absent key is no error."""
    @overload
    def pop(self, key: _K, default: None = None) -> _V | None: ...
    @overload
    def pop(self, key: _K, default: _V | _T) -> _V | _T:
        """Remove `key` and return its value if it was live, else return
        `default` (an expired entry is removed too)."""
    @overload
    def setdefault(self, key: _K, default: None = None) -> _V | None: ...
    @overload
    def setdefault(self, key: _K, default: _V) -> _V:
        """The value of `key` if it is live (as `get`), else store `default`
        under `key` with the cache's `ttl` and return it."""
    def update(self, mapping_or_pairs: Mapping[_K, _V] | Iterable[tuple[_K, _V]], /) -> None:
        """Set every entry of a mapping (in the order of its keys()) or every
        (key, value) pair of an iterable, one by one with the cache's `ttl`: later
        ones are more recent."""
    def popitem(self) -> tuple[_K, _V]:
        """Remove and return the least recently used live (key, value) pair;
        KeyError when there is none."""
    def expire(self) -> int:
        """Drop every expired entry now and return how many were dropped."""
    def clear(self) -> None:
        """Remove every entry and set `hits` and `misses` back to 0."""
    def length(self) -> int:
        """The number of live entries, as `len()`."""
    def keys(self) -> list[_K]:
        """A new list of the live keys, least recently used first."""
    def values(self) -> list[_V]:
        """A new list of the live values, least recently used first."""
    def items(self) -> list[tuple[_K, _V]]:
        """A new list of the live (key, value) pairs, least recently used first."""
    def reset_stats(self) -> None:
        """Set `hits` and `misses` back to 0."""
    def _lock_it(self) -> None:
        """Take the cache's lock for several operations (nothing unless
        `thread_safe`); give it back with `_unlock_it`."""
    def _unlock_it(self) -> None:
        """Give back a hold taken by `_lock_it`; RuntimeError when this thread
        holds none."""
    def __enter__(self) -> Self:
        """Hold the lock for a `with` block (nothing unless `thread_safe`)."""
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None, /
    ) -> None:
        """Release the hold taken by `__enter__`; the block's exception goes on."""
    @property
    def capacity(self) -> int:
        """The most entries the cache holds."""
    @property
    def ttl(self) -> float:
        """Seconds an entry set without a `ttl` of its own lives."""
    @property
    def timer(self) -> Callable[[], SupportsFloat | SupportsIndex] | None:
        """The timer given at construction, or None for the built-in clock."""
    @property
    def thread_safe(self) -> bool:
        """Whether the cache was built with its re-entrant lock."""
    @property
    def head(self) -> _K | None:
        """The least recently used live key, or None."""
    @property
    def tail(self) -> _K | None:
        """The most recently used live key, or None."""
    @property
    def hits(self) -> int:
        """Lookups by `get`, `[]` and `setdefault` that found a live entry."""
    @property
    def misses(self) -> int:
        """Lookups by `get`, `[]` and `setdefault` that found none (or an expired
        one)."""
    def __len__(self) -> int:
        """The number of live entries (expired ones are dropped first)."""
    def __contains__(self, key: object, /) -> bool:
        """Whether `key` is present and not expired."""
    def __getitem__(self, key: _K, /) -> _V:
        """As `get`, raising KeyError for an absent or expired key."""
    def __setitem__(self, key: _K, value: _V, /) -> None:
        """As `set` with the cache's `ttl`."""
    def __delitem__(self, key: _K, /) -> None:
        """Remove `key`; KeyError when it is absent or expired."""
    def __iter__(self) -> Iterator[_K]:
        """Iterate over a snapshot of the live keys, least recently used first."""
    def __reversed__(self) -> Iterator[_K]:
        """Iterate over a snapshot of the live keys, most recently used first."""
    def __getstate__(self) -> list[tuple[_K, _V, float]]:
        """The live entries as (key, value, seconds left), least recently used
        first: the state `enable_pickling()` pickles."""
    def __setstate__(self, state: Iterable[tuple[_K, _V, float]], /) -> None:
        """Set the entries of a `__getstate__` list, each with the time it had
        left (entries with none left are skipped)."""
    def __reduce__(self) -> NoReturn:
        """Refuses with TypeError: call quartz_kit.enable_pickling() once to
        pickle and copy caches."""
    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """TTLCache[str, int] works at run time too."""
    def __sizeof__(self) -> int:
        """The object's size including its native memory, in bytes."""
