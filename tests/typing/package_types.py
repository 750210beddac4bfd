"""What a type checker sees of the package's top level: the lazily imported
names are the modules' own classes and functions, and the helpers of the
package itself keep their types. Checked by mypy --strict and pyright, never
run."""

from typing import assert_type

import quartz_kit
from quartz_kit import (
    FrozenDict,
    LRUCache,
    NullFrozenDict,
    ScanError,
    SimpooQueue,
    StringCursor,
    TextScanner,
    enable_pickling,
    get_include,
)
from quartz_kit.frozen import FrozenDict as FrozenDictOfModule
from quartz_kit.recency_map import LRUCache as LRUCacheOfModule
from quartz_kit.scanner import TextScanner as TextScannerOfModule

assert_type(get_include(), str)
assert_type(enable_pickling(), None)
assert_type(quartz_kit.__version__, str)

# a lazy name is the defining module's class, for the checker as at run time
cursor = quartz_kit.StringCursor("abc")
assert_type(cursor, StringCursor)
scanner: TextScannerOfModule = quartz_kit.TextScanner("x = 1")
assert_type(scanner, TextScanner)
cache: LRUCacheOfModule[str, int] = quartz_kit.LRUCache[str, int](8)
assert_type(cache, LRUCache[str, int])
mapping: FrozenDictOfModule[str, int] = quartz_kit.FrozenDict[str, int]()
assert_type(mapping, FrozenDict[str, int])
assert_type(quartz_kit.NullFrozenDict(), NullFrozenDict)
assert_type(quartz_kit.SimpooQueue[int](), SimpooQueue[int])


def raises_scan_error(error: ScanError) -> BaseException:
    return error


def names() -> list[str]:
    return quartz_kit.__all__
