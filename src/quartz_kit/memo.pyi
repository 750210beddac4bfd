"""lru_cache: functools.lru_cache's behaviour, with the results kept in a
quartz_kit LRUCache (a TTLCache when they expire), awaited results for
coroutine functions, and single-flight calls across threads on request."""

from collections.abc import Callable, Hashable
from functools import _CacheInfo
from typing import Any, Concatenate, Generic, ParamSpec, Self, SupportsFloat, SupportsIndex, TypeVar, final, overload

from .expiring_map import TTLCache
from .recency_map import LRUCache

_P = ParamSpec("_P")
_Q = ParamSpec("_Q")
_R = TypeVar("_R")
_S = TypeVar("_S")

__test__: dict[str, Any]

@final
class _lru_cache_wrapper(Generic[_P, _R]):
    """A function memoised by lru_cache: calling it returns the stored result
    for arguments seen before and calls the wrapped function otherwise. For a
    coroutine function the call returns an awaitable of the result, and
    concurrent calls with equal arguments share one call of the function."""

    __wrapped__: Callable[_P, _R]
    @property
    def cache(self) -> LRUCache[Hashable, Any] | TTLCache[Hashable, Any] | None:
        """The LRUCache holding the results, read-only, or the TTLCache when
        lru_cache was given a ttl; None when maxsize is 0 (nothing is kept)
        or None without a ttl (an unbounded dict is used)."""

    def __call__(self, *args: _P.args, **kwargs: _P.kwargs) -> _R:
        """The result of the wrapped function for these arguments: the stored
        one on a hit, a new call's on a miss (stored unless maxsize is 0).
        Raises TypeError for unhashable arguments and whatever the function
        raises (exceptions are never stored)."""

    def cache_info(self) -> _CacheInfo:
        """The hits, misses, maxsize and current size, as functools'
        CacheInfo named tuple."""

    def cache_clear(self) -> None:
        """Drops every stored result and resets the hit and miss counts."""

    def cache_parameters(self) -> dict[str, Any]:
        """A new dict with the maxsize and typed given to lru_cache, and its
        ttl when one was given (without one, the same dict as functools')."""

    def __copy__(self) -> Self:
        """The wrapper itself: a function is not copied."""

    def __deepcopy__(self, memo: Any, /) -> Self:
        """The wrapper itself: a function is not copied."""

    def __reduce__(self) -> str:
        """The wrapper's qualified name: pickled by reference, as functions
        are."""
    # A method descriptor: looked up on an instance, the wrapper binds it as
    # the first argument, which the bound method's parameters then leave out.
    @overload
    def __get__(self, instance: None, owner: type[Any] | None = None, /) -> Self:
        """Looked up on a class, the wrapper itself; on an instance, a bound
        method whose parameters are the wrapped function's without the
        first."""

    @overload
    def __get__(
        self: _lru_cache_wrapper[Concatenate[_S, _Q], _R], instance: _S, owner: type[Any] | None = None, /
    ) -> Callable[_Q, _R]: ...

# Private: the async helper's access to a wrapper's store.
def _lookup(wrapper: _lru_cache_wrapper[..., Any], key: object, default: object, /) -> Any:
    """The result stored for key, counted as a hit and made the most recent;
    default when there is none."""

def _store(wrapper: _lru_cache_wrapper[..., Any], key: object, value: object, /) -> None:
    """Stores value for key unless key already has a result."""

def _tally(wrapper: _lru_cache_wrapper[..., Any], hit: bool, /) -> None:
    """Counts a hit (hit is True) or a miss in cache_info."""

@overload
def lru_cache(
    maxsize: int | None = 128,
    typed: bool = False,
    *,
    ttl: SupportsFloat | SupportsIndex | None = None,
    thread_safe: bool = False,
) -> Callable[[Callable[_P, _R]], _lru_cache_wrapper[_P, _R]]:
    """Least-recently-used cache decorator, as functools.lru_cache: keeps up
    to maxsize results (None: no bound; 0: none), telling equal arguments of
    different types apart when typed is true. Used bare (@lru_cache) it
    decorates at once. The results live in a quartz_kit LRUCache (the
    wrapper's `cache`); thread_safe=True gives that cache its lock and makes
    concurrent calls with equal arguments in several threads share one call of
    the function. A coroutine function's awaited results are stored, and
    concurrent calls with equal arguments share one call. With ttl, a number
    of seconds, each result expires ttl seconds after it was stored (a call
    that finds it expired counts as a miss and calls the function again); the
    results then live in a TTLCache, of TTLCache's largest capacity when
    maxsize is None. Raises TypeError for a maxsize that is neither an int,
    None nor a callable, and ValueError for a ttl that is not positive."""

@overload
def lru_cache(
    maxsize: Callable[_P, _R],
    typed: bool = False,
    *,
    ttl: SupportsFloat | SupportsIndex | None = None,
    thread_safe: bool = False,
) -> _lru_cache_wrapper[_P, _R]: ...
