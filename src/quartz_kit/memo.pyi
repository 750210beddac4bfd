# quartz_kit.memo: lru_cache, functools.lru_cache's behaviour with the results
# kept in an LRUCache.
from collections.abc import Callable, Hashable
from functools import _CacheInfo
from typing import Any, Generic, ParamSpec, TypeVar, final, overload

from typing_extensions import Self

from .recency_map import LRUCache

_P = ParamSpec("_P")
_R = TypeVar("_R")

__test__: dict[str, Any]

@final
class _lru_cache_wrapper(Generic[_P, _R]):
    __wrapped__: Callable[_P, _R]
    # The LRUCache holding the results; None when maxsize is None or 0.
    @property
    def cache(self) -> LRUCache[Hashable, _R] | None: ...
    def __call__(self, *args: _P.args, **kwargs: _P.kwargs) -> _R: ...
    def cache_info(self) -> _CacheInfo: ...
    def cache_clear(self) -> None: ...
    def cache_parameters(self) -> dict[str, Any]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any, /) -> Self: ...
    def __reduce__(self) -> str: ...
    # A method descriptor: an instance binds as the first argument.
    @overload
    def __get__(self, instance: None, owner: type[Any] | None = None, /) -> Self: ...
    @overload
    def __get__(self, instance: object, owner: type[Any] | None = None, /) -> Callable[..., _R]: ...

@overload
def lru_cache(
    maxsize: int | None = 128, typed: bool = False, *, thread_safe: bool = False
) -> Callable[[Callable[_P, _R]], _lru_cache_wrapper[_P, _R]]: ...
@overload
def lru_cache(maxsize: Callable[_P, _R], typed: bool = False, *, thread_safe: bool = False) -> _lru_cache_wrapper[_P, _R]: ...
