"""FrozenDict and freeze() against their peers.

* Construction from a dict of 10, 1,000 and 100,000 entries of str keys and
  int values. The floor is what any copy with a key set must do at least:
  ``d.copy()`` plus ``set(d)``; a plain ``dict(d)`` copy is shown too.
* Lookups on a 100-entry mapping, each over the same prepared key list (keys
  equal to the stored ones, never the same objects): ``x[k]`` hits, ``k in x``
  hits and ``x.get(k)`` misses; a plain dict and ``types.MappingProxyType`` are
  the floor. The mappings are built and probed with str keys and, separately,
  with keys of a str subclass and of an int subclass that keep their base's
  hashing and comparison.
* At scale, against immutables.Map and dict: ``x[k]`` and ``x.get(k)`` hits at
  100,000 int keys, and ``k in x`` misses at 1,000 int keys (next to the
  stored ones) and str keys.
* ``hash(x)`` once cached; ``frozenset`` (which caches its hash too) is the floor.
  ``hash()`` of a new mapping (with its construction), and 1,000 prebuilt,
  hashed mappings as the keys of a new dict, against immutables.Map.
* ``freeze()`` of a nested JSON-like document of about 1,000 nodes against
  straightforward recursive Python functions producing the same shapes, one
  building FrozenDict and one building frozendict.
* ``thaw()`` of that frozen document against a recursive Python function
  producing the same plain data, and beside ``freeze()`` of the plain document
  (thawing should cost no more than freezing).

frozendict's C extension is built for CPython 3.10 and older only; on 3.12 and
3.13 ``import frozendict`` gives its pure-Python implementation (a dict
subclass), which is what is measured here (``frozendict.c_ext`` is False).
"""

from __future__ import annotations

import random
import types
from collections.abc import Callable, Iterator
from typing import Any

from harness import Case

from quartz_kit.frozen import FrozenDict, NullFrozenDict, freeze, thaw
from quartz_kit.utils import BasicHashable

try:
    from frozendict import frozendict
except ImportError:  # pragma: no cover - peers are optional
    frozendict = None
try:
    from immutables import Map
except ImportError:  # pragma: no cover
    Map = None

LOOKUP_SIZE = 100
REPEAT_CONSTRUCT = 100


class Name(str):
    """A str subclass that keeps str's hashing and comparison."""


class Number(int):
    """An int subclass that keeps int's hashing and comparison."""


def source(n: int, kind: type = str) -> dict[Any, int]:
    if issubclass(kind, int):
        return {kind(i * 7919): i for i in range(n)}
    return {kind(f"key{i:05d}"): i for i in range(n)}


def mapping_types() -> list[tuple[str, Callable[[dict[Any, Any]], Any]]]:
    impls: list[tuple[str, Callable[[dict[Any, Any]], Any]]] = [("quartz_kit", FrozenDict)]
    if frozendict is not None:
        impls.append(("frozendict", frozendict))
    if Map is not None:
        impls.append(("immutables.Map", Map))
    impls.append(("dict", dict))
    return impls


def construct_case(n: int) -> Iterator[Case]:
    data = source(n)
    repeat = max(1, REPEAT_CONSTRUCT * 10 // n)
    rng = range(repeat)
    impls = mapping_types()
    impls[-1] = ("dict (copy)", dict)
    impls.append(("floor: d.copy() + set(d)", lambda d: (d.copy(), set(d))))
    for impl, make_type in impls:

        def make(make_type: Callable[[dict[Any, Any]], Any] = make_type) -> Callable[[], object]:
            def run() -> None:
                for _ in rng:
                    make_type(data)

            return run

        yield Case(f"construct from dict ({n:,})", impl, make, repeat)


def lookup_impls(kind: type = str) -> list[tuple[str, Any]]:
    data = source(LOOKUP_SIZE, kind)
    impls = [(name, make_type(data)) for name, make_type in mapping_types()]
    impls.append(("MappingProxyType", types.MappingProxyType(dict(data))))
    return impls


def getitem_loop(x: Any, keys: list[Any]) -> Callable[[], object]:
    def run() -> None:
        for k in keys:
            x[k]

    return run


def contains_loop(x: Any, keys: list[Any]) -> Callable[[], object]:
    def run() -> None:
        for k in keys:
            k in x

    return run


def lookup_cases() -> Iterator[Case]:
    def shuffled(keys: list[Any]) -> list[Any]:
        random.Random(1).shuffle(keys)
        return keys

    def hits(kind: type) -> list[Any]:
        return shuffled(list(source(LOOKUP_SIZE, kind)))  # equal to the stored keys, other objects

    def misses(kind: type) -> list[Any]:
        return shuffled([kind(f"absent{i}") for i in range(LOOKUP_SIZE)])

    def get_miss(x: Any, keys: list[Any]) -> Callable[[], object]:
        def run() -> None:
            for k in keys:
                x.get(k)

        return run

    for group, runner, keys, kind in [
        ("x[k] hit (str keys)", getitem_loop, hits(str), str),
        ("x[k] hit (str-subclass keys)", getitem_loop, hits(Name), Name),
        ("x[k] hit (int-subclass keys)", getitem_loop, hits(Number), Number),
        ("k in x (hit)", contains_loop, hits(str), str),
        ("k in x (hit, str-subclass keys)", contains_loop, hits(Name), Name),
        ("x.get(k) miss", get_miss, misses(str), str),
        ("x.get(k) miss (str-subclass keys)", get_miss, misses(Name), Name),
    ]:
        for impl, x in lookup_impls(kind):
            yield Case(group, impl, lambda runner=runner, x=x, keys=keys: runner(x, keys), len(keys))


def hash_cases() -> Iterator[Case]:
    data = source(LOOKUP_SIZE)
    rng = range(1000)
    candidates: list[tuple[str, Any]] = [("quartz_kit", FrozenDict(data))]
    if frozendict is not None:
        candidates.append(("frozendict", frozendict(data)))
    if Map is not None:
        candidates.append(("immutables.Map", Map(data)))
    candidates.append(("frozenset (floor)", frozenset(data.items())))
    for impl, x in candidates:
        hash(x)

        def make(x: Any = x) -> Callable[[], object]:
            def run() -> None:
                for _ in rng:
                    hash(x)

            return run

        yield Case("hash(x) cached", impl, make, len(rng))


def large_lookup_cases() -> Iterator[Case]:
    """x[k] and get() hits at 100,000 int keys, and `in` misses at 1,000 int and
    str keys: probe keys equal to the stored ones but other objects (misses are
    the stored int keys plus one, next to them in an int's own hash)."""
    rng = random.Random(2)
    big = source(100_000, int)
    hits = [int(str(k)) for k in rng.sample(list(big), 10_000)]
    small_int, small_str = source(1000, int), source(1000)
    int_misses = [k + 1 for k in small_int]
    str_misses = [f"nokey{i:05d}" for i in range(1000)]

    def get(x: Any, keys: list[Any]) -> Callable[[], object]:
        def run() -> None:
            g = x.get
            for k in keys:
                g(k)

        return run

    impls = [impl for impl in mapping_types() if impl[0] != "frozendict"]
    for group, runner, data, keys in [
        ("x[k] hit (int keys, 100,000)", getitem_loop, big, hits),
        ("x.get(k) hit (int keys, 100,000)", get, big, hits),
        ("k in x miss (int keys, 1,000)", contains_loop, small_int, int_misses),
        ("k in x miss (str keys, 1,000)", contains_loop, small_str, str_misses),
    ]:
        for impl, make_type in impls:
            x = make_type(data)
            yield Case(group, impl, lambda runner=runner, x=x, keys=keys: runner(x, keys), len(keys))


def new_hash_cases() -> Iterator[Case]:
    """hash() of a new mapping (construction included, measured beside
    construction alone), and prebuilt mappings as the keys of a new dict."""
    data = source(10)
    rng = range(REPEAT_CONSTRUCT)
    impls = [impl for impl in mapping_types() if impl[0] not in ("frozendict", "dict")]
    for impl, make_type in impls:

        def make(make_type: Callable[[dict[Any, Any]], Any] = make_type) -> Callable[[], object]:
            def run() -> None:
                for _ in rng:
                    hash(make_type(data))

            return run

        yield Case("hash of a new mapping (10)", impl, make, len(rng))
    for impl, make_type in impls:
        prebuilt = [make_type({**data, "n": i}) for i in range(1000)]
        for x in prebuilt:
            hash(x)
        yield Case(
            "prebuilt mappings as dict keys (1,000)",
            impl,
            lambda prebuilt=prebuilt: lambda: dict.fromkeys(prebuilt),
            len(prebuilt),
        )


# --- freeze() -----------------------------------------------------------------


def document(nodes: int = 1000, seed: int = 7) -> Any:
    """A JSON-like document of about `nodes` nodes (containers and scalars)."""
    rng = random.Random(seed)
    count = 0

    def scalar() -> Any:
        return rng.choice([rng.randrange(1000), f"text{rng.randrange(100)}", rng.random(), None, True])

    def value(depth: int) -> Any:
        nonlocal count
        count += 1
        r = rng.random()
        if depth > 4 or count >= nodes or r < 0.55:
            return scalar()
        if r < 0.8:
            return {f"field{i}": value(depth + 1) for i in range(rng.randrange(2, 7))}
        return [value(depth + 1) for _ in range(rng.randrange(1, 6))]

    items = []
    while count < nodes:
        items.append(value(0))
    return {"items": items, "meta": {"count": count, "tags": {"a", "b"}}}


def count_nodes(value: Any) -> int:
    if isinstance(value, dict):
        return 1 + sum(count_nodes(v) for v in value.values())
    if isinstance(value, (list, tuple, set)):
        return 1 + sum(count_nodes(v) for v in value)
    return 1


def python_freeze(mapping_type: Callable[[Any], Any]) -> Callable[[Any], Any]:
    def py_freeze(obj: Any) -> Any:
        if obj is None or type(obj) is bool or isinstance(obj, (str, bytes, int, float)):
            return obj
        if isinstance(obj, BasicHashable):
            return obj
        if isinstance(obj, tuple):
            return tuple([py_freeze(v) for v in obj])
        if isinstance(obj, dict):
            return mapping_type([(k, py_freeze(v)) for k, v in obj.items()])
        if isinstance(obj, list):
            return tuple([py_freeze(v) for v in obj])
        if isinstance(obj, set):
            return frozenset([py_freeze(v) for v in obj])
        return obj

    return py_freeze


def freeze_cases() -> Iterator[Case]:
    doc = document()
    group = f"freeze() JSON-like ({count_nodes(doc):,} nodes)"
    impls: list[tuple[str, Callable[[Any], Any]]] = [
        ("quartz_kit", freeze),
        ("Python recursion + FrozenDict", python_freeze(FrozenDict)),
    ]
    if frozendict is not None:
        impls.append(("Python recursion + frozendict", python_freeze(frozendict)))
    assert python_freeze(FrozenDict)(doc) == freeze(doc)
    for impl, fn in impls:

        def make(fn: Callable[[Any], Any] = fn) -> Callable[[], object]:
            return lambda: fn(doc)

        yield Case(group, impl, make, 1)


def python_thaw(obj: Any) -> Any:
    if obj is None or type(obj) is bool or isinstance(obj, (str, bytes, int, float)):
        return obj
    if isinstance(obj, NullFrozenDict):
        return obj
    if isinstance(obj, (FrozenDict, dict)):
        return {k: python_thaw(v) for k, v in obj.items()}
    if isinstance(obj, (tuple, list)):
        return [python_thaw(v) for v in obj]
    if isinstance(obj, (frozenset, set)):
        return set(obj)
    return obj


def thaw_cases() -> Iterator[Case]:
    doc = document()
    frozen = freeze(doc)
    plain = thaw(frozen)
    group = f"thaw() JSON-like ({count_nodes(doc):,} nodes)"
    assert python_thaw(frozen) == plain and freeze(plain) == frozen
    impls: list[tuple[str, Callable[[], object]]] = [
        ("quartz_kit", lambda: thaw(frozen)),
        ("Python recursion", lambda: python_thaw(frozen)),
        ("freeze() of the plain document", lambda: freeze(plain)),
    ]
    for impl, fn in impls:
        yield Case(group, impl, lambda fn=fn: fn, 1)


def cases() -> Iterator[Case]:
    yield from construct_case(10)
    yield from construct_case(1000)
    yield from construct_case(100_000)
    yield from lookup_cases()
    yield from large_lookup_cases()
    yield from hash_cases()
    yield from new_hash_cases()
    yield from freeze_cases()
    yield from thaw_cases()
