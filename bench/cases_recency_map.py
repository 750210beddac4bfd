"""LRUCache against lru-dict, cachetools, cachebox, an OrderedDict LRU and dict.

Every case runs the same plain for-loop over a prepared key list; only the
body (one operation on the implementation) differs. String lookups use keys
equal to, but not identical with, the stored ones, as keys computed at the
call site would be.
"""

from __future__ import annotations

import random
from collections import OrderedDict
from typing import Any, Callable, Iterator

from harness import OURS, Case

from quartz_kit.recency_map import LRUCache

try:
    from lru import LRU
except ImportError:  # pragma: no cover - optional peer
    LRU = None
try:
    import cachetools
except ImportError:  # pragma: no cover
    cachetools = None
try:
    import cachebox
except ImportError:  # pragma: no cover
    cachebox = None

OPS = 20_000  # lookups per timed call


class OrderedDictLRU:
    """The usual pure-Python LRU over an OrderedDict."""

    def __init__(self, capacity: int) -> None:
        self.capacity = capacity
        self.data: OrderedDict[Any, Any] = OrderedDict()

    def get(self, key: Any, default: Any = None) -> Any:
        data = self.data
        if key in data:
            data.move_to_end(key)
            return data[key]
        return default

    def __getitem__(self, key: Any) -> Any:
        value = self.data[key]
        self.data.move_to_end(key)
        return value

    def __setitem__(self, key: Any, value: Any) -> None:
        data = self.data
        if key in data:
            data.move_to_end(key)
        elif len(data) >= self.capacity:
            data.popitem(last=False)
        data[key] = value

    def __contains__(self, key: Any) -> bool:
        return key in self.data

    def clear(self) -> None:
        self.data.clear()


def factories(capacity: int) -> dict[str, Callable[[], Any]]:
    impls: dict[str, Callable[[], Any]] = {OURS: lambda: LRUCache(capacity)}
    if LRU is not None:
        impls["lru-dict"] = lambda: LRU(capacity)
    if cachetools is not None:
        impls["cachetools"] = lambda: cachetools.LRUCache(capacity)
    if cachebox is not None:
        impls["cachebox"] = lambda: cachebox.LRUCache(capacity)
    impls["OrderedDict LRU"] = lambda: OrderedDictLRU(capacity)
    return impls


def make_keys(kind: str, count: int, seed: int) -> list[Any]:
    rng = random.Random(seed)
    ints = rng.sample(range(1 << 40), count)
    if kind == "int":
        return ints
    return [f"key:{i:x}" for i in ints]


def copies(keys: list[Any]) -> list[Any]:
    """Equal keys that are distinct objects (strings only; ints are kept)."""
    return ["".join(list(k)) if isinstance(k, str) else k for k in keys]


def filled(factory: Callable[[], Any], keys: list[Any]) -> Any:
    cache = factory()
    for i, k in enumerate(keys):
        cache[k] = i
    return cache


def get_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    def run() -> None:
        for k in ks:
            c.get(k)
    return run


def contains_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    def run() -> None:
        for k in ks:
            k in c  # noqa: B015
    return run


def subscript_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    def run() -> None:
        for k in ks:
            c[k]
    return run


def store_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    def run() -> None:
        for k in ks:
            c[k] = k
    return run


def cases() -> Iterator[Case]:
    for kind in ("int", "str"):
        for capacity in (1_000, 100_000):
            label = f"{kind} keys, {capacity:,}"
            stored = make_keys(kind, capacity, seed=capacity)
            rng = random.Random(7)
            hits = copies([rng.choice(stored) for _ in range(OPS)])
            misses = copies(make_keys(kind, OPS, seed=capacity + 1))
            # 2 x capacity distinct keys set in a cycle: each one was evicted
            # `capacity` insertions before it comes round again.
            churn = make_keys(kind, 2 * capacity, seed=capacity + 2)
            impls = factories(capacity)

            def per_impl(group: str, loop: Callable[[Any, list[Any]], Callable[[], None]],
                         ks: list[Any], fill: list[Any], floor: bool = True,
                         ops: int = OPS) -> Iterator[Case]:
                for impl, factory in impls.items():
                    yield Case(f"{group} ({label})", impl,
                               lambda f=factory: loop(filled(f, fill), ks), ops)
                if floor:
                    yield Case(f"{group} ({label})", "dict (floor)",
                               lambda: loop(filled(dict, fill), ks), ops)

            yield from per_impl("get hit", get_loop, hits, stored)
            yield from per_impl("get miss", get_loop, misses, stored)
            yield from per_impl("set present", store_loop, hits, stored)
            yield from per_impl("set new, evicting", store_loop, churn, stored, floor=False, ops=len(churn))
            yield from per_impl("k in c", contains_loop, hits, stored)
            yield from per_impl("c[k]", subscript_loop, hits, stored)

            # The lock's price when nobody contends for it: the thread-safe
            # cache against a plain one ("quartz_kit" is the thread-safe one).
            yield from lock_cases(label, capacity, stored, hits, churn)

    yield from pattern_cases()
    yield from lifetime_cases()


def pattern_cases() -> Iterator[Case]:
    """Int keys in regular patterns: consecutive ones (which hash to
    themselves, and fill a run of slots where the slot is the key's low
    bits), and strides of a power of two (which agree in their low bits,
    where such a table piles them up)."""
    patterns = {
        "consecutive ints, 100,000": list(range(100_000)),
        "ints i * 4096, 100,000": [i * 4096 for i in range(100_000)],
        "ints i << 16, 20,000": [i << 16 for i in range(20_000)],
    }
    for label, stored in patterns.items():
        rng = random.Random(11)
        hits = [int(str(k)) for k in (rng.choice(stored) for _ in range(OPS))]  # equal, not identical
        in_order = [int(str(k)) for k in stored[:OPS]]
        misses = make_keys("int", OPS, seed=12)
        for impl, factory in factories(len(stored)).items():
            yield Case(f"get hit ({label})", impl, lambda f=factory, s=stored, h=hits: get_loop(filled(f, s), h), OPS)
            yield Case(f"get miss ({label})", impl, lambda f=factory, s=stored, m=misses: get_loop(filled(f, s), m), OPS)
            yield Case(f"get hit in key order ({label})", impl,
                       lambda f=factory, s=stored, h=in_order: get_loop(filled(f, s), h), OPS)
            yield Case(f"fill an empty cache ({label})", impl,
                       lambda f=factory, s=stored: lambda: filled(f, s), len(stored))


def lifetime_cases() -> Iterator[Case]:
    """What a large capacity costs before it is used: creating and dropping
    an empty cache, and clearing one that holds ten entries."""
    for capacity in (10**6, 2**24):
        label = f"capacity {capacity:,}"
        for impl, factory in factories(capacity).items():
            yield Case(f"create, destroy ({label})", impl, lambda f=factory: f, 1)
            yield Case(f"clear() + 10 sets ({label})", impl,
                       lambda f=factory: clear_loop(f()), 1)


def clear_loop(c: Any) -> Callable[[], None]:
    def run() -> None:
        c.clear()
        for i in range(10):
            c[i] = i
    return run


def lock_cases(label: str, capacity: int, stored: list[Any], hits: list[Any], churn: list[Any]) -> Iterator[Case]:
    safe = lambda: LRUCache(capacity, True)  # noqa: E731
    plain = lambda: LRUCache(capacity)  # noqa: E731
    for group, loop, ks in (("get hit", get_loop, hits), ("set new, evicting", store_loop, churn)):
        name = f"{group}, thread-safe ({label})"
        yield Case(name, OURS, lambda loop=loop, ks=ks: loop(filled(safe, stored), ks), len(ks))
        yield Case(name, "quartz_kit (plain)", lambda loop=loop, ks=ks: loop(filled(plain, stored), ks), len(ks))
