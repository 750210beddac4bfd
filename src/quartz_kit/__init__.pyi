"""quartz_kit: small, fast native data structures (FrozenDict, LRUCache, lru_cache,
StringCursor, TextScanner, SimpooQueue), each imported on first use."""

from quartz_kit._pickling import enable_pickling as enable_pickling
from quartz_kit.expiring_map import TTLCache as TTLCache
from quartz_kit.frozen import FrozenDict as FrozenDict
from quartz_kit.frozen import NullFrozenDict as NullFrozenDict
from quartz_kit.frozen import freeze as freeze
from quartz_kit.frozen import is_primitive as is_primitive
from quartz_kit.frozen import thaw as thaw
from quartz_kit.memo import lru_cache as lru_cache
from quartz_kit.plain_fifo import SimpooQueue as SimpooQueue
from quartz_kit.recency_map import LRUCache as LRUCache
from quartz_kit.scanner import ScanError as ScanError
from quartz_kit.scanner import TextScanner as TextScanner
from quartz_kit.text_scanner import StringCursor as StringCursor

__version__: str
"""The package's version, for example "0.1.0"."""
__all__ = [
    "FrozenDict",
    "LRUCache",
    "NullFrozenDict",
    "ScanError",
    "SimpooQueue",
    "StringCursor",
    "TextScanner",
    "TTLCache",
    "enable_pickling",
    "freeze",
    "get_include",
    "is_primitive",
    "lru_cache",
    "thaw",
]

def get_include() -> str:
    """The folder to add to a C++ extension's include path so that it can
    `#include <quartz_kit/capi.hpp>` and use the package's types and functions
    natively; returns an absolute path inside the installed package."""

def __dir__() -> list[str]:
    """The public names (every name of __all__, imported or not) and the
    module's dunder attributes."""
