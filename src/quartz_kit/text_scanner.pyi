"""StringCursor: a movable cursor over a str for hand-written scanners."""

from typing import Any, ClassVar, Self, SupportsIndex

from typing_extensions import CapsuleType, disjoint_base

__test__: dict[str, Any]

@disjoint_base
class StringCursor:
    """A movable cursor over a str, for hand-written scanners and parsers.

    Peek at, compare and move over the text one character at a time. Reads
    outside the text give "" or False, and moves stop at the ends of the text
    (with allow_negative, the index may go below 0; reads there give "").
    """

    __pyx_vtable__: ClassVar[CapsuleType]
    """The native method table, for C extensions that drive a cursor without Python calls."""

    def __new__(cls, text: str = "", *, allow_negative: object = ...) -> Self:
        """Make a cursor at index 0 of `text` (exactly a str; a subclass raises TypeError).

        `allow_negative` is taken by its truth value: when true, moves may go
        below index 0. The text and the flag are fixed for the cursor's life.
        """

    def peek(self, offset: SupportsIndex) -> str:
        """Return the character `offset` places from the index, or "" outside the text; the cursor stays."""

    def move(self, offset: SupportsIndex) -> None:
        """Move the index by `offset` (negative moves back), stopping at the ends of the text."""

    def set_index(self, new_index: SupportsIndex) -> None:
        """Move to `new_index`, clamped to the text (to 0 unless negative indexes are allowed)."""

    def tick(self) -> None:
        """Move forward by one character; nothing happens at the end of the text."""

    def tock(self) -> None:
        """Move back by one character; nothing happens at index 0 unless negative indexes are allowed."""

    def head(self) -> None:
        """Move to index 0, the first character."""

    def tail(self) -> None:
        """Move to the last character (index 0 for an empty text)."""

    def is_char(self, s: str | None) -> bool:
        """Return whether the character at the index equals the first character of `s` (False for None or "")."""

    def prev_char_equals(self, s: str | None) -> bool:
        """Return whether the character before the index equals the first character of `s`."""

    def next_char_equals(self, s: str | None) -> bool:
        """Return whether the character after the index equals the first character of `s`."""

    def n_char_equals(self, offset: SupportsIndex, s: str | None) -> bool:
        """Return whether the character `offset` places from the index equals the first character of `s`."""

    def head_equals(self, s: str | None) -> bool:
        """Return whether the first character of the text equals the first character of `s`."""

    def tail_equals(self, s: str | None) -> bool:
        """Return whether the last character of the text equals the first character of `s`."""

    def matches_ahead(self, s: str | None) -> bool:
        """Return whether the text at the index starts with the whole of `s` ("" always matches, None never)."""

    @property
    def collection(self) -> str:
        """The very str the cursor was made over."""

    @property
    def index(self) -> int:
        """The position of the cursor; assigning moves it as set_index() does, deleting raises NotImplementedError."""

    @index.setter
    def index(self, value: SupportsIndex) -> None: ...
    @property
    def size(self) -> int:
        """The length of the text in characters."""

    @property
    def is_empty(self) -> bool:
        """True when the text is empty."""

    @property
    def not_empty(self) -> bool:
        """True when the text has at least one character."""

    @property
    def within_bounds(self) -> bool:
        """True when the index is before the end of the text (and not below 0 unless negative indexes are allowed)."""

    @property
    def current(self) -> str:
        """The character at the index; IndexError when the index is out of bounds."""

    @property
    def head_value(self) -> str:
        """The first character of the text; IndexError for an empty text."""

    @property
    def tail_value(self) -> str:
        """The last character of the text; IndexError for an empty text."""

    @property
    def allow_neg(self) -> bool:
        """Whether the index may go below 0 (the constructor's allow_negative)."""
