"""LRUCache against lru-dict, cachetools, cachebox, an OrderedDict LRU and dict.

Every case runs the same plain for-loop over a prepared key list; only the
body (one operation on the implementation) differs. Lookup keys are equal to,
but never the same objects as, the stored ones, as keys computed at the call
site (parsed from input, built by arithmetic) are: ints above the interpreter's
small-int cache rebuilt through str, strings rebuilt from their characters.
Sizes 10**3 (fits the first- and second-level caches), 10**5 (about the
last-level cache) and 10**6 (far beyond it).
"""

from __future__ import annotations

import functools
import itertools
import random
from collections import OrderedDict
from collections.abc import Callable, Iterator
from typing import Any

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

OPS = 20_000  # operations per timed call
SIZES = (1_000, 100_000, 1_000_000)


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
    """`count` distinct random keys: ints of up to 40 bits, or strings made
    from them."""
    rng = random.Random(seed)
    ints = rng.sample(range(1 << 20, 1 << 40), count)
    if kind == "int":
        return ints
    return [f"key:{i:x}" for i in ints]


def copies(keys: list[Any]) -> list[Any]:
    """Equal keys that are other objects than the given ones."""
    return [int(str(k)) if isinstance(k, int) else "".join(list(k)) for k in keys]


def filled(factory: Callable[[], Any], keys: list[Any]) -> Any:
    cache = factory()
    for i, k in enumerate(keys):
        cache[k] = i
    return cache


class Orders:
    """The same keys in a few orders, a different one for each timed call.

    A linked-list LRU that finds a key moves it to the most recent end,
    touching its neighbours in the list; read again in the order of the last
    pass, each key's successor is the key read next, whose node that touch has
    just fetched. Real lookups do not repeat their last order, so neither do
    these: consecutive calls read the keys in independent random orders.
    """

    def __init__(self, keys: list[Any], seed: int, count: int = 4) -> None:
        rng = random.Random(seed)
        self.cycle = itertools.cycle([keys] + [rng.sample(keys, len(keys)) for _ in range(count - 1)])

    def __call__(self) -> list[Any]:
        return next(self.cycle)


def get_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    orders = Orders(ks, seed=1)

    def run() -> None:
        for k in orders():
            c.get(k)

    return run


def contains_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    orders = Orders(ks, seed=2)

    def run() -> None:
        for k in orders():
            k in c  # noqa: B015

    return run


def subscript_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    orders = Orders(ks, seed=3)

    def run() -> None:
        for k in orders():
            c[k]

    return run


def store_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    orders = Orders(ks, seed=4)

    def run() -> None:
        for k in orders():
            c[k] = k

    return run


def in_order_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    def run() -> None:
        for k in ks:
            c.get(k)

    return run


def churn_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    """Stores the keys a chunk of OPS per call, going round them: with twice
    as many keys as the cache holds, every key was evicted long before it
    comes round again, so every store inserts a new key and evicts one."""
    chunks = itertools.cycle([ks[i : i + OPS] for i in range(0, len(ks), OPS)])

    def run() -> None:
        for k in next(chunks):
            c[k] = k

    return run


def cases() -> Iterator[Case]:
    for kind in ("int", "str"):
        for capacity in SIZES:
            yield from size_cases(kind, capacity)
    yield from hot_cases()
    yield from memo_cases()
    yield from pattern_cases()
    yield from lifetime_cases()
    yield from mapping_method_cases()


def size_cases(kind: str, capacity: int) -> Iterator[Case]:
    label = f"{kind} keys, {capacity:,}"
    stored = make_keys(kind, capacity, seed=capacity)
    rng = random.Random(7)
    hits = copies([rng.choice(stored) for _ in range(OPS)])
    misses = copies(make_keys(kind, OPS, seed=capacity + 1))
    # 2 x capacity keys new to the cache, stored in a cycle.
    churn = make_keys(kind, 2 * capacity, seed=capacity + 2)
    churn_ops = min(OPS, len(churn))
    impls = factories(capacity)

    def per_impl(
        group: str,
        loop: Callable[[Any, list[Any]], Callable[[], None]],
        ks: list[Any],
        floor: bool = True,
        ops: int = OPS,
    ) -> Iterator[Case]:
        for impl, factory in impls.items():
            yield Case(f"{group} ({label})", impl, lambda f=factory: loop(filled(f, stored), ks), ops)
        if floor:
            yield Case(f"{group} ({label})", "dict (floor)", lambda: loop(filled(dict, stored), ks), ops)

    yield from per_impl("get hit", get_loop, hits)
    yield from per_impl("get miss", get_loop, misses)
    yield from per_impl("k in c", contains_loop, hits)
    yield from per_impl("c[k]", subscript_loop, hits)
    yield from per_impl("set present", store_loop, hits)
    yield from per_impl("set new, evicting", churn_loop, churn, floor=False, ops=churn_ops)
    # The lock's price when nobody contends for it: the thread-safe cache
    # against a plain one ("quartz_kit" is the thread-safe one).
    safe = lambda: LRUCache(capacity, True)  # noqa: E731
    plain = lambda: LRUCache(capacity)  # noqa: E731
    for group, loop, ks, ops in (("get hit", get_loop, hits, OPS), ("set new, evicting", churn_loop, churn, churn_ops)):
        name = f"{group}, thread-safe ({label})"
        yield Case(name, OURS, lambda loop=loop, ks=ks: loop(filled(safe, stored), ks), ops)
        yield Case(name, "quartz_kit (plain)", lambda loop=loop, ks=ks: loop(filled(plain, stored), ks), ops)


def hot_cases() -> Iterator[Case]:
    """One key read over and over (equal copies of it) from a cache of 1,000
    entries: everything the lookup touches stays in the first-level cache, so
    what is left is the call itself, against dict.get on a one-entry dict."""
    for kind in ("int", "str"):
        stored = make_keys(kind, 1_000, seed=5)
        hot = copies([stored[500]] * OPS)
        group = f"get hit, one hot key ({kind} keys, 1,000)"
        for impl, factory in factories(len(stored)).items():
            yield Case(group, impl, lambda f=factory, s=stored, h=hot: get_loop(filled(f, s), h), OPS)
        yield Case(group, "dict.get, one entry", lambda s=stored, h=hot: get_loop({s[500]: 0}, h), OPS)


MEMO_CALLS, MEMO_ARGS, MEMO_MAXSIZE = 100_000, 100_000, 10_000


def memoised(cache: Any) -> Callable[[Callable[[Any], Any]], Callable[[Any], Any]]:
    """The memoising decorator one writes over any mapping-like cache: a miss
    calls the function and stores its result."""
    missing = object()

    def decorate(f: Callable[[Any], Any]) -> Callable[[Any], Any]:
        get = cache.get

        def wrapper(x: Any) -> Any:
            value = get(x, missing)
            if value is missing:
                value = cache[x] = f(x)
            return value

        return wrapper

    return decorate


def square(x: int) -> int:
    return x * x


def memo_cases() -> Iterator[Case]:
    """functools.lru_cache-style memoisation: calls whose arguments follow a
    Zipf law (a few hot, a long tail), so that the cache both hits and, full,
    evicts; every implementation behind the same Python wrapper, and
    functools.lru_cache itself."""
    rng = random.Random(13)
    args = make_keys("int", MEMO_ARGS, seed=14)
    weights = [1.0 / rank for rank in range(1, MEMO_ARGS + 1)]
    calls = copies(rng.choices(args, weights=weights, k=MEMO_CALLS))
    group = f"memoised calls, Zipf over {MEMO_ARGS:,} ints, maxsize {MEMO_MAXSIZE:,}"

    def make(decorate: Callable[[Callable[[Any], Any]], Callable[[Any], Any]]) -> Callable[[], None]:
        f = decorate(square)
        for x in calls:  # the steady state: a full cache holding the hot arguments
            f(x)
        orders = Orders(calls, seed=5)

        def run() -> None:
            for x in orders():
                f(x)

        return run

    for impl, factory in factories(MEMO_MAXSIZE).items():
        yield Case(group, impl, lambda f=factory: make(memoised(f())), MEMO_CALLS)
    yield Case(group, "functools.lru_cache", lambda: make(functools.lru_cache(maxsize=MEMO_MAXSIZE)), MEMO_CALLS)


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
        hits = copies([rng.choice(stored) for _ in range(OPS)])
        in_order = copies(stored[:OPS])
        misses = make_keys("int", OPS, seed=12)
        for impl, factory in factories(len(stored)).items():
            yield Case(f"get hit ({label})", impl, lambda f=factory, s=stored, h=hits: get_loop(filled(f, s), h), OPS)
            yield Case(
                f"get miss ({label})", impl, lambda f=factory, s=stored, m=misses: get_loop(filled(f, s), m), OPS
            )
            yield Case(
                f"get hit in key order ({label})",
                impl,
                lambda f=factory, s=stored, h=in_order: in_order_loop(filled(f, s), h),
                OPS,
            )
            yield Case(
                f"fill an empty cache ({label})", impl, lambda f=factory, s=stored: lambda: filled(f, s), len(stored)
            )


def lifetime_cases() -> Iterator[Case]:
    """What a large capacity costs before it is used: creating and dropping
    an empty cache, and clearing one that holds ten entries."""
    for capacity in (10**6, 2**24):
        label = f"capacity {capacity:,}"
        for impl, factory in factories(capacity).items():
            yield Case(f"create, destroy ({label})", impl, lambda f=factory: f, 1)
            yield Case(f"clear() + 10 sets ({label})", impl, lambda f=factory: clear_loop(f()), 1)


def clear_loop(c: Any) -> Callable[[], None]:
    def run() -> None:
        c.clear()
        for i in range(10):
            c[i] = i

    return run


def mapping_method_cases() -> Iterator[Case]:
    """setdefault (a get that sets on a miss) and update, on the peers that
    have them: setdefault of present keys, of new keys in a full cache (each
    one evicting), and update with a dict as large as the cache."""
    for capacity in (1_000, 100_000):
        label = f"int keys, {capacity:,}"
        stored = make_keys("int", capacity, seed=capacity + 3)
        rng = random.Random(17)
        present = copies([rng.choice(stored) for _ in range(OPS)])
        new = make_keys("int", 2 * capacity, seed=capacity + 4)
        batch = dict.fromkeys(make_keys("int", capacity, seed=capacity + 5), 0)
        for impl, factory in factories(capacity).items():
            if not hasattr(factory(), "setdefault"):
                continue
            yield Case(
                f"setdefault present ({label})",
                impl,
                lambda f=factory, s=stored, p=present: setdefault_loop(filled(f, s), p),
                OPS,
            )
            yield Case(
                f"setdefault new, evicting ({label})",
                impl,
                lambda f=factory, s=stored, n=new: setdefault_loop(filled(f, s), n),
                min(OPS, len(new)),
            )
            yield Case(
                f"update from a dict of {capacity:,} ({label})",
                impl,
                lambda f=factory, s=stored, b=batch: update_loop(filled(f, s), b),
                capacity,
            )


def setdefault_loop(c: Any, ks: list[Any]) -> Callable[[], None]:
    cycle = itertools.cycle(range(0, len(ks), OPS))

    def run() -> None:
        start = next(cycle)
        for k in ks[start : start + OPS]:
            c.setdefault(k, 0)

    return run


def update_loop(c: Any, batch: dict[Any, Any]) -> Callable[[], None]:
    def run() -> None:
        c.update(batch)

    return run
