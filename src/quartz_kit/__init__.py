"""quartz_kit: small, fast native data structures.

The extension modules are imported on first use only, so ``import quartz_kit``
stays cheap and importing one module never imports the others.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

__version__ = "0.1.0"

_LAZY = {
    "freeze": "frozen",
    "is_primitive": "frozen",
    "FrozenDict": "frozen",
    "NullFrozenDict": "frozen",
    "LRUCache": "recency_map",
    "StringCursor": "text_scanner",
    "SimpooQueue": "plain_fifo",
}

__all__ = [
    "FrozenDict",
    "LRUCache",
    "NullFrozenDict",
    "SimpooQueue",
    "StringCursor",
    "freeze",
    "is_primitive",
]

if TYPE_CHECKING:
    from .frozen import FrozenDict, NullFrozenDict, freeze, is_primitive
    from .plain_fifo import SimpooQueue
    from .recency_map import LRUCache
    from .text_scanner import StringCursor


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'quartz_kit' has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value  # later lookups skip this function
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
