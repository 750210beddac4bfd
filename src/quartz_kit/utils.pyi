# Hashable base types shared by the package's modules.
from typing import Any, ClassVar, Generic, TypeVar

from typing_extensions import CapsuleType, disjoint_base

_T = TypeVar("_T")

@disjoint_base
class BasicHashable:
    """Base of the package's immutable, hashable types."""

    def __new__(cls, *args: object, **kwargs: object) -> BasicHashable: ...

@disjoint_base
class HashableValues(Generic[_T]):
    """An immutable, hashable tuple of values."""

    __pyx_vtable__: ClassVar[CapsuleType]
    def __new__(cls, *values: _T) -> HashableValues[_T]: ...
    @property
    def values(self) -> tuple[_T, ...]: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

@disjoint_base
class CacheKey:
    """A hashable cache key made of its parts."""

    __pyx_vtable__: ClassVar[CapsuleType]
    def __new__(cls, *parts: object) -> CacheKey: ...
    @property
    def values(self) -> tuple[Any, ...]: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

__test__: dict[str, Any]
