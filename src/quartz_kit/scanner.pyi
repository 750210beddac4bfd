"""TextScanner: a StringCursor that scans whole tokens, and ScanError."""

import os
import re
from typing import Any, ClassVar, NoReturn, Self, SupportsIndex, TypeVar

from typing_extensions import CapsuleType, disjoint_base

from .text_scanner import StringCursor

_K = TypeVar("_K")

__test__: dict[str, Any]

class ScanError(SyntaxError):
    """A syntax error in scanned text, raised by TextScanner.error().

    filename, lineno, offset and text locate it for tracebacks: text is the
    line (a window of it around the error, with its cut ends marked '...', when
    it is longer than 200 characters) and offset the 1-based place in text.
    column is the 1-based column in the line (None unless raised by
    TextScanner.error).
    """

    column: int | None

@disjoint_base
class TextScanner(StringCursor):
    """A StringCursor that scans whole tokens.

    Regular expressions are matched at the cursor (a pattern is a compiled
    re.Pattern or a str, compiled once and cached), runs of characters are
    taken by set, and line and column numbers locate errors. `filename` names
    the input in the ScanErrors raised, so that tracebacks show it.
    """

    __pyx_vtable__: ClassVar[CapsuleType]
    """The native method table: StringCursor's slots, then the scanner's own."""

    def __new__(
        cls,
        text: str = "",
        filename: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
        *,
        allow_negative: object = ...,
    ) -> Self:
        """Make a scanner at index 0 of `text`.

        `filename` (a str, a path or None) is kept as a str and carried by
        every ScanError; a value of another type raises TypeError.
        """

    def scan(self, pattern: re.Pattern[str] | str) -> str | None:
        """Match `pattern` at the index: move past the match and return its text, or return None and stay."""

    def check(self, pattern: re.Pattern[str] | str) -> str | None:
        """Match `pattern` at the index without moving: return the matched text, or None."""

    def skip(self, pattern: re.Pattern[str] | str) -> int | None:
        """Match `pattern` at the index: move past the match and return its length, or return None and stay."""

    def scan_until(self, pattern: re.Pattern[str] | str) -> str | None:
        """Search forward for `pattern`: move past the match and return the text passed over, or None and stay."""

    def skip_until(self, pattern: re.Pattern[str] | str) -> int | None:
        """Search forward for `pattern`: move past the match and return how far the cursor moved, or None."""

    def skip_chars(self, chars: str) -> int:
        """Move past the run of characters from `chars` at the index and return its length (0 for none)."""

    def take_chars(self, chars: str) -> str:
        """Move past the run of characters from `chars` at the index and return the run ("" for none)."""

    def take_until(self, chars: str) -> str:
        """Move to the next character from `chars` (or to the end) and return the text passed over."""

    def error(self, message: str, index: SupportsIndex | None = None) -> NoReturn:
        """Raise ScanError with `message` at `index` (the current index by default, clamped to the text).

        The error carries the file name, the line, the column and the text of
        the line, so that a traceback shows the line with a caret under the
        place. The cursor does not move.
        """

    def unscan(self) -> None:
        """Move back to where the last successful scan, skip, scan_until, skip_until or scan_token started.

        One level only: the record is used up, and the last match is cleared.
        RuntimeError when there is nothing to undo.
        """

    def scan_token(
        self, rules: tuple[tuple[_K, re.Pattern[str] | str], ...], skip: str = "", singles: str = ""
    ) -> tuple[_K | str, str, int] | None:
        """Move past one token and return (kind, text, start), in one call.

        First the run of characters from `skip` is passed over. A character
        from `singles` is then a token of its own, whose kind is the character;
        otherwise the (kind, pattern) pairs of `rules` are tried in order at
        the index and the first non-empty match is the token. Returns None,
        without moving past anything but the skipped run, when the text ends or
        nothing matches (`eos` tells which); `match` is the rule's match.
        """

    def getch(self) -> str:
        """Return the character at the index and move past it; "" at the end (and before the start)."""

    @property
    def match(self) -> re.Match[str] | None:
        """The re.Match of the last pattern method; None after a failed one, or after unscan()."""

    @property
    def rest(self) -> str:
        """The text from the index to the end."""

    @property
    def eos(self) -> bool:
        """True when the index is at the end of the text."""

    @property
    def line(self) -> int:
        """The 1-based line of the index; lines end after each "\\n"."""

    @property
    def column(self) -> int:
        """The 1-based column of the index in its line."""

    @property
    def filename(self) -> str | None:
        """The name of the scanned input given to the constructor, or None."""
