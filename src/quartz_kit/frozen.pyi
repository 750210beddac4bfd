"""Immutable, hashable equivalents of Python data.

freeze() turns a value into one that can be hashed (lists and tuples become
tuples, sets frozensets, dicts FrozenDicts, recursively), thaw() gives the
plain, mutable data back, and FrozenDict is the read-only mapping with a
cached, order-independent hash; NullFrozenDict is its empty-looking null
variant.
"""

import builtins
from collections.abc import Iterable, Iterator, Mapping
from types import GenericAlias
from typing import Any, ClassVar, Final, NoReturn, Self, TypeVar, overload

from typing_extensions import CapsuleType, disjoint_base

from quartz_kit.utils import BasicHashable

_K = TypeVar("_K")
_V = TypeVar("_V")
_K2 = TypeVar("_K2")
_V2 = TypeVar("_V2")
_T = TypeVar("_T")
_H = TypeVar("_H", bound=BasicHashable)
# Values that freezing keeps as they are, so their type survives it.
_P = TypeVar("_P", None, bool, int, float, str, bytes)

__pyx_capi__: dict[str, CapsuleType]
"""The native exports "freeze", "c_freeze" and "is_primitive", each a capsule named by its native signature."""
__test__: dict[str, Any]

NULL_KEY: Final[str]
"""The key "__null__" that a NullFrozenDict lists (but does not contain)."""
NULL_TUPLE: Final[tuple[str]]
"""(NULL_KEY,): what NullFrozenDict.keys() returns."""
NONE_TUPLE: Final[tuple[None]]
"""(None,): what NullFrozenDict.values() returns."""
NONE_ITEMS_TUPLE: Final[tuple[tuple[str, None]]]
"""((NULL_KEY, None),): what NullFrozenDict.items() returns."""
NULL_FROZEN_DICT: Final[NullFrozenDict]
"""The module's shared NullFrozenDict instance."""

@disjoint_base
class FrozenDict(BasicHashable, Mapping[_K, _V]):
    """An immutable, hashable mapping that freezes its values.

    Built once from a dict (read as its items) or from an iterable of
    (key, value) pairs; keys are stored as given and values frozen as freeze()
    freezes them. The hash is computed once, does not depend on the order of
    the entries, and raises TypeError when a stored value is unhashable. A
    FrozenDict compares equal only to a FrozenDict with equal entries; ==
    and != with anything but a FrozenDict or None raise TypeError. It is a
    registered collections.abc.Mapping and takes `match` mapping patterns.
    """

    __pyx_vtable__: ClassVar[CapsuleType]
    def __new__(cls, data: object = None) -> Self:
        """Build the mapping from `data`: None (empty), a dict (its items) or an
        iterable of pairs, a later pair replacing an earlier equal key. A pair
        of the wrong length raises ValueError, an unhashable key TypeError.
        A FrozenDict given as `data` is iterated like any iterable (its keys),
        so use `fd.update(other)` or `fd | other` to combine mappings.
        """

    @overload
    def __init__(self: FrozenDict[Any, Any], data: None = None) -> None:
        """Accept `data` again and do nothing: the mapping is built by __new__."""

    @overload
    def __init__(self: FrozenDict[_K, _P], data: dict[_K, _P]) -> None: ...
    @overload
    def __init__(self: FrozenDict[_K, _H], data: dict[_K, _H]) -> None: ...
    @overload
    def __init__(self: FrozenDict[_K, Any], data: dict[_K, Any]) -> None: ...
    @overload
    def __init__(self: FrozenDict[_K, _P], data: Iterable[tuple[_K, _P]]) -> None: ...
    @overload
    def __init__(self: FrozenDict[_K, Any], data: Iterable[tuple[_K, Any]]) -> None: ...
    @overload
    def __init__(self: FrozenDict[Any, Any], data: Iterable[Iterable[Any]]) -> None: ...
    @overload
    def get(self, key: _K, default: None = None) -> _V | None:
        """Return the value for `key`, or `default` (None) when the key is absent.
        An unhashable key raises TypeError.
        """

    @overload
    def get(self, key: _K, default: _V | _T) -> _V | _T: ...
    def keys(self) -> list[_K]:  # type: ignore[override]
        """Return a new list of the keys in insertion order (a list, not a view;
        changing it does not change the mapping).
        """

    def values(self) -> list[_V]:  # type: ignore[override]
        """Return a new list of the values in insertion order."""

    def items(self) -> list[tuple[_K, _V]]:  # type: ignore[override]
        """Return a new list of the (key, value) pairs in insertion order."""

    def get_hash(self) -> int:
        """Return the mapping's hash as an int (the native hash, computed once);
        TypeError when a stored value is unhashable.
        """

    @overload
    @classmethod
    def fromkeys(cls, iterable: Iterable[_T], value: None = None) -> FrozenDict[_T, None]:
        """Return a new mapping of each key of `iterable` to `value`, frozen once and
        shared by all keys. A subclass is built by calling it with a dict of
        the entries, so it gets its own type back.
        """

    @overload
    @classmethod
    def fromkeys(cls, iterable: Iterable[_T], value: _P) -> FrozenDict[_T, _P]: ...
    @overload
    @classmethod
    def fromkeys(cls, iterable: Iterable[_T], value: object) -> FrozenDict[_T, Any]: ...
    def copy(self) -> Self:
        """Return the mapping itself, since it cannot change; an instance of a
        Python subclass gets a new instance of its class instead (built from a
        dict of the entries), as it may carry state of its own.
        """

    def set(self, key: _K2, value: _V2) -> FrozenDict[_K | _K2, _V | _V2]:
        """Return a new FrozenDict with `key` mapped to `value` (frozen), replacing an
        equal key in place; this mapping is unchanged.
        """

    def delete(self, key: _K) -> FrozenDict[_K, _V]:
        """Return a new FrozenDict without `key`; this mapping is unchanged.
        KeyError when `key` is absent.
        """

    @overload
    def update(self, other: Mapping[_K2, _V2]) -> FrozenDict[_K | _K2, _V | _V2]:
        """Return a new FrozenDict with the entries of `other` (a mapping, or an
        iterable of (key, value) pairs) added in order, replacing equal keys;
        values are frozen, and this mapping is unchanged.
        """

    @overload
    def update(self, other: Iterable[tuple[_K2, _V2]]) -> FrozenDict[_K | _K2, _V | _V2]: ...
    def __or__(self, value: Mapping[_K2, _V2], /) -> FrozenDict[_K | _K2, _V | _V2]:
        """Return a new FrozenDict with the entries of both mappings, the right
        operand's winning; anything but a mapping is refused with TypeError.
        """

    def __ror__(self, value: Mapping[_K2, _V2], /) -> FrozenDict[_K | _K2, _V | _V2]:
        """Return a new FrozenDict with the entries of `value`, then this mapping's (which win)."""

    def __reversed__(self) -> Iterator[_K]:
        """Return an iterator over the keys in reverse insertion order."""

    @property
    def _fast_keys(self) -> builtins.set[_K]:
        """A new set of the keys (a copy of the key set that membership tests use)."""

    @property
    def _keys(self) -> list[_K] | None:
        """A copy of the cached key list, or None before keys() or iteration first ran."""

    @property
    def _values(self) -> list[_V] | None:
        """A copy of the cached value list, or None before values() first ran."""

    @property
    def _items(self) -> list[tuple[_K, _V]] | None:
        """A copy of the cached item list, or None before items() first ran."""

    def __len__(self) -> int:
        """Return the number of entries."""

    def __contains__(self, key: object, /) -> bool:
        """Return whether `key` is a key of the mapping (TypeError when unhashable)."""

    def __getitem__(self, key: _K, /) -> _V:
        """Return the value for `key`; KeyError(key) when it is absent."""

    def __iter__(self) -> Iterator[_K]:
        """Return an iterator over the keys in insertion order (what keys() lists)."""

    def __hash__(self) -> int:
        """Return the cached, order-independent hash (see get_hash)."""

    def __eq__(self, other: object, /) -> bool:
        """Return whether `other` is a FrozenDict with equal entries (False for None).
        Anything else raises TypeError: compare dict(fd) == d, or freeze(d) == fd.
        """

    def __ne__(self, other: object, /) -> bool:
        """The opposite of ==, with the same TypeError for other kinds of objects."""

    def __reduce__(self) -> NoReturn:
        """Refuse pickling and copying with TypeError until quartz_kit.enable_pickling() is called."""

    def __setstate__(self, state: object, /) -> NoReturn:
        """Refuse unpickling with TypeError."""

    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """Return FrozenDict[K, V] for annotations."""

class NullFrozenDict(FrozenDict[str, None]):
    """The null FrozenDict: empty (length 0, no key is a member, every lookup
    gives None) but listing one entry, NULL_KEY mapped to None. It equals every
    NullFrozenDict and nothing else, and hashing it raises NotImplementedError.
    """

    def __new__(cls) -> Self:
        """Create a null mapping; any argument raises TypeError."""

    def __init__(self) -> None:
        """Reset the instance to the null mapping; any argument raises TypeError."""

    def keys(self) -> tuple[str]:  # type: ignore[override]
        """Return the module's NULL_TUPLE, (NULL_KEY,)."""

    def values(self) -> tuple[None]:  # type: ignore[override]
        """Return the module's NONE_TUPLE, (None,)."""

    def items(self) -> tuple[tuple[str, None]]:  # type: ignore[override]
        """Return the module's NONE_ITEMS_TUPLE, ((NULL_KEY, None),)."""

    def _compute_hash(self) -> int:
        """Raise NotImplementedError: a NullFrozenDict has no hash."""

    def __getitem__(self, key: object, /) -> None:
        """Return None for every key, without hashing it."""

    def __hash__(self) -> int:
        """Raise NotImplementedError: a NullFrozenDict cannot be hashed."""

@overload
def freeze(obj: _P) -> _P:
    """Return an immutable, hashable equivalent of `obj`: lists and tuples become
    tuples, sets frozensets and dicts FrozenDicts, recursively (dict keys are
    kept as they are); None, bools, numbers, str and bytes, FrozenDicts and
    every other object are returned unchanged. A value that contains itself
    raises RecursionError.
    """

@overload
def freeze(obj: _H) -> _H: ...
@overload
def freeze(obj: dict[_K, _P]) -> FrozenDict[_K, _P]: ...
@overload
def freeze(obj: dict[_K, _H]) -> FrozenDict[_K, _H]: ...
@overload
def freeze(obj: dict[_K, Any]) -> FrozenDict[_K, Any]: ...
@overload
def freeze(obj: list[_P] | tuple[_P, ...]) -> tuple[_P, ...]: ...
@overload
def freeze(obj: list[Any] | tuple[Any, ...]) -> tuple[Any, ...]: ...
@overload
def freeze(obj: set[_T]) -> frozenset[_T]: ...
@overload
def freeze(obj: _T) -> _T: ...
def is_primitive(obj: object) -> bool:
    """Return whether freezing keeps `obj` as it is because it is already immutable:
    None, a bool, or an instance of str, bytes, int or float (subclasses included).
    """

@overload
def thaw(obj: _P) -> _P:
    """Return the plain, mutable equivalent of a frozen value: a FrozenDict (or
    dict) becomes a new dict, a tuple (or list) a new list and a frozenset (or
    set) a new set, recursively; keys and set elements stay as they are, so
    freeze(thaw(x)) == x. A NullFrozenDict and every other object are returned
    unchanged. Use json.dumps(x, default=thaw) to write frozen data as JSON.
    """

@overload
def thaw(obj: NullFrozenDict) -> NullFrozenDict: ...
@overload
def thaw(obj: FrozenDict[_K, Any] | dict[_K, Any]) -> dict[_K, Any]: ...
@overload
def thaw(obj: tuple[Any, ...] | list[Any]) -> list[Any]: ...
@overload
def thaw(obj: frozenset[_T] | set[_T]) -> set[_T]: ...
@overload
def thaw(obj: _T) -> _T: ...
