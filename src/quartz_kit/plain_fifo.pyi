"""SimpooQueue: a first-in, first-out queue of objects over a growable native slot array."""

from collections.abc import Iterable
from types import GenericAlias
from typing import Any, ClassVar, Generic, NoReturn, Self, SupportsInt, TypeVar

from typing_extensions import CapsuleType, disjoint_base

_T = TypeVar("_T")

__pyx_capi__: dict[str, CapsuleType]
"""Native exports: PY_FOUR ("Py_ssize_t const ", 4) and MAX_CAPACITY ("size_t const ", 1000000,
the most items a queue holds)."""

__test__: dict[str, Any]

@disjoint_base
class SimpooQueue(Generic[_T]):
    """A first-in, first-out queue of objects.

    put() adds at the back, get() takes from the front and peek() looks at
    either end. Iterating takes every item out, front to back, while `x in q`
    only looks. A queue holds at most MAX_CAPACITY (1,000,000) items; adding
    beyond raises OverflowError.
    """

    __pyx_vtable__: ClassVar[CapsuleType]
    """The native method table, for C extensions that use a queue without Python calls."""

    def __new__(cls, data: Iterable[_T] | None = None, capacity: SupportsInt = 16) -> Self:
        """Make a queue holding the items of `data`, front first.

        A list or tuple is read in place, another iterable is taken whole first
        (another queue is drained). `capacity` is the initial number of slots,
        at least 1 and at most MAX_CAPACITY; the queue grows as needed.
        """

    def put(self, item: _T) -> None:
        """Add `item` at the back."""

    def enqueue(self, item: _T) -> None:
        """Add `item` at the back (the same as put)."""

    def get(self) -> _T:
        """Take the front item out and return it; IndexError when the queue is empty."""

    def dequeue(self) -> _T:
        """Take the front item out and return it (the same as get); IndexError when empty."""

    def extend(self, iterable: Iterable[_T]) -> None:
        """Add the items of `iterable` at the back, in order; all or nothing."""

    def peek(self, left: object = True) -> _T:
        """Return the front item (the back item when `left` is false) without taking it; IndexError when empty."""

    @property
    def empty(self) -> bool:
        """True when the queue holds no item."""

    @property
    def not_empty(self) -> bool:
        """True when the queue holds at least one item."""

    @property
    def size(self) -> int:
        """The number of items queued."""

    def __bool__(self) -> bool:
        """Whether the queue holds any item (the value of not_empty)."""

    def __len__(self) -> int:
        """The number of items queued (the value of size)."""

    def __contains__(self, value: object, /) -> bool:
        """Whether an item equal to `value` is queued; the queue is unchanged.

        RuntimeError when a comparison takes the item it compares out of the
        queue.
        """

    def __iter__(self) -> Self:
        """The queue itself: iterating it takes the items out, front to back."""

    def __next__(self) -> _T:
        """Take the front item out and return it; StopIteration when the queue is empty."""

    def __reduce__(self) -> NoReturn:
        """Refuses pickling and copying (TypeError) unless quartz_kit.enable_pickling() was called."""

    def __setstate__(self, state: object, /) -> NoReturn:
        """Refuses pickling and copying (TypeError)."""

    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """SimpooQueue[T] for type annotations."""
