"""Hashable base types shared by the package's modules."""

from typing import Any, ClassVar, Generic, Self, TypeVar

from typing_extensions import CapsuleType, disjoint_base

_T = TypeVar("_T")

@disjoint_base
class BasicHashable:
    """Base of the package's immutable, hashable types (FrozenDict derives from
    it); freeze() leaves every instance of a subclass as it is."""

    def __new__(cls, *args: object, **kwargs: object) -> Self:
        """A new, empty instance; the arguments are accepted and ignored, so that
        subclasses can parse their own."""

@disjoint_base
class HashableValues(Generic[_T]):
    """An immutable, hashable tuple of values: equal to another HashableValues
    of equal values, with the hash of the tuple, computed once."""

    __pyx_vtable__: ClassVar[CapsuleType]
    """The type's native method table, for native code."""
    def __new__(cls, *values: _T) -> HashableValues[_T]:
        """Wraps the positional arguments; keyword arguments raise TypeError."""
    @property
    def values(self) -> tuple[_T, ...]:
        """The wrapped values, as a tuple."""
    def __hash__(self) -> int:
        """The hash of the values tuple, cached after the first call; raises
        TypeError when a value is unhashable."""
    def __eq__(self, other: object, /) -> bool:
        """Whether `other` is of the same type with equal values."""
    def __ne__(self, other: object, /) -> bool:
        """The opposite of __eq__."""

@disjoint_base
class CacheKey:
    """A hashable cache key made of its parts: equal to another CacheKey with
    equal parts, with the hash of the parts' tuple, computed once."""

    __pyx_vtable__: ClassVar[CapsuleType]
    """The type's native method table, for native code."""
    def __new__(cls, *parts: object) -> Self:
        """Wraps the positional arguments; keyword arguments raise TypeError."""
    @property
    def values(self) -> tuple[Any, ...]:
        """The parts, as a tuple."""
    def __hash__(self) -> int:
        """The hash of the parts' tuple, cached after the first call; raises
        TypeError when a part is unhashable."""
    def __eq__(self, other: object, /) -> bool:
        """Whether `other` is a CacheKey with equal parts."""
    def __ne__(self, other: object, /) -> bool:
        """The opposite of __eq__."""

__test__: dict[str, Any]
"""Always empty."""
