"""quartz_kit: small, fast native data structures.

The extension modules are imported on first use only, so ``import quartz_kit``
stays cheap and importing one module never imports the others.
"""

__version__ = "0.1.0"

# Public name -> the submodule that defines it, imported when the name is first
# used. A new export is a line here, and its import and __all__ entry in
# __init__.pyi.
_EXPORTS = {
    "FrozenDict": "frozen",
    "NullFrozenDict": "frozen",
    "freeze": "frozen",
    "is_primitive": "frozen",
    "thaw": "frozen",
    "LRUCache": "recency_map",
    "TTLCache": "expiring_map",
    "StringCursor": "text_scanner",
    "TextScanner": "scanner",
    "ScanError": "scanner",
    "SimpooQueue": "plain_fifo",
    "lru_cache": "memo",
    "enable_pickling": "_pickling",
}

__all__ = sorted([*_EXPORTS, "get_include"])


def get_include() -> str:
    """The folder to add to a C++ extension's include path for <quartz_kit/capi.hpp>."""
    import os

    return os.path.join(os.path.dirname(__file__), "include")


def __getattr__(name: str) -> object:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(f"{__name__}.{module}"), name)
    globals()[name] = value  # later lookups skip this function
    return value


def __dir__() -> list[str]:
    return sorted({*__all__, *(name for name in globals() if name.startswith("__") and name.endswith("__"))})
