"""TTLCache against cachetools.TTLCache and cachebox.TTLCache, and against
LRUCache (the price of lifetimes on a hit).

The loops, keys and orders are those of cases_recency_map: lookup keys are
equal to, but never the same objects as, the stored ones. Lifetimes are long
(10**6 s) except in the expiring cases. Sizes 10**3 and 10**5.

Expiry-driven eviction, two ways:
- "set new, expiring (op-count clock)": quartz_kit and cachetools read a
  timer that counts operations (itertools.count().__next__, a native call),
  with a lifetime of half the capacity in operations, so that the entry to go
  when a new key arrives has always expired, exactly; cachebox takes no
  timer, and its entries get a lifetime of 1 ns on its own clock, so that
  they too have always expired.
- "set new, expiring (own clocks, 1 us)": every implementation on its own
  clock, lifetimes of 1 microsecond. quartz_kit's coarse clock moves once per
  tick (1 to 4 ms), so entries set within the tick are still live and some of
  these evictions take the least recently used entry instead.
"""

from __future__ import annotations

import itertools
import random
import sys
from collections.abc import Callable, Iterator
from typing import Any

from cases_recency_map import OPS, churn_loop, copies, filled, get_loop, make_keys, store_loop
from harness import OURS, Case

from quartz_kit.expiring_map import TTLCache
from quartz_kit.recency_map import LRUCache

try:
    import cachetools
except ImportError:  # pragma: no cover - optional peer
    cachetools = None
try:
    import cachebox
except ImportError:  # pragma: no cover
    cachebox = None

SIZES = (1_000, 100_000)
LONG = 1e6


def factories(
    capacity: int, ttl: float = LONG, timer: Callable[[], Any] | None = None, peer_ttl: float | None = None
) -> dict[str, Callable[[], Any]]:
    peer_ttl = ttl if peer_ttl is None else peer_ttl
    impls: dict[str, Callable[[], Any]] = {OURS: lambda: TTLCache(capacity, ttl, timer=timer)}
    if cachetools is not None:
        if timer is None:
            impls["cachetools"] = lambda: cachetools.TTLCache(capacity, ttl)
        else:
            impls["cachetools"] = lambda: cachetools.TTLCache(capacity, ttl, timer=timer)
    if cachebox is not None:
        impls["cachebox"] = lambda: cachebox.TTLCache(capacity, peer_ttl)
    return impls


def cases() -> Iterator[Case]:
    for kind in ("int", "str"):
        for capacity in SIZES:
            yield from size_cases(kind, capacity)


def size_cases(kind: str, capacity: int) -> Iterator[Case]:
    label = f"{kind} keys, {capacity:,}"
    stored = make_keys(kind, capacity, seed=capacity)
    rng = random.Random(7)
    hits = copies([rng.choice(stored) for _ in range(OPS)])
    misses = copies(make_keys(kind, OPS, seed=capacity + 1))
    churn = make_keys(kind, 2 * capacity, seed=capacity + 2)
    churn_ops = min(OPS, len(churn))

    def per_impl(
        group: str,
        impls: dict[str, Callable[[], Any]],
        loop: Callable[[Any, list[Any]], Callable[[], None]],
        ks: list[Any],
        ops: int = OPS,
    ) -> Iterator[Case]:
        for impl, factory in impls.items():
            yield Case(f"{group} ({label})", impl, lambda f=factory: loop(filled(f, stored), ks), ops)

    impls = factories(capacity)
    yield from per_impl("ttl get hit", impls, get_loop, hits)
    yield from per_impl("ttl get miss", impls, get_loop, misses)
    yield from per_impl("ttl set present", impls, store_loop, hits)
    yield from per_impl("ttl set new, evicting", impls, churn_loop, churn, churn_ops)
    # A fresh counter per cache: each reads its own operations.
    counted = {impl: (lambda f=f: f()) for impl, f in factories(capacity).items()}
    counted[OURS] = lambda: TTLCache(capacity, capacity // 2, timer=itertools.count().__next__)
    if cachetools is not None:
        counted["cachetools"] = lambda: cachetools.TTLCache(capacity, capacity // 2, timer=itertools.count().__next__)
    if cachebox is not None:
        counted["cachebox"] = lambda: cachebox.TTLCache(capacity, 1e-9)
    yield from per_impl("ttl set new, expiring (op-count clock)", counted, churn_loop, churn, churn_ops)
    yield from per_impl(
        "ttl set new, expiring (own clocks, 1 us)", factories(capacity, 1e-6), churn_loop, churn, churn_ops
    )
    # What lifetimes cost a hit: TTLCache against LRUCache on the same keys.
    group = f"ttl get hit, against LRUCache ({label})"
    yield Case(group, OURS, lambda: get_loop(filled(lambda: TTLCache(capacity, LONG), stored), hits), OPS)
    yield Case(group, "LRUCache", lambda: get_loop(filled(lambda: LRUCache(capacity), stored), hits), OPS)


# Run as a script: one implementation's hot path for callgrind.
# Instruction counts for TTLCache's hot paths, for callgrind (repeatable on a
# loaded machine, unlike timings):
#
#     PYTHONHASHSEED=0 valgrind --tool=callgrind --callgrind-out-file=out.%p \
#         python bench/cases_expiring_map.py IMPL CASE N MODE
#
# IMPL: ttl (TTLCache), ttl-clock (TTLCache on its own clock, for expiring),
# lru (LRUCache), cachebox, cachetools; CASE: hit, miss or
# expiring (new keys into a full cache whose entry to go has expired: TTLCache
# on an operation-counting timer, cachebox with a 1 ns lifetime); N: entries;
# MODE: base (builds the state only) or run (builds it, then 200,000
# operations). The difference of the two totals over 200,000 is the cost of one
# operation, the loop's included.


CALLGRIND_OPS = 200_000


def callgrind_main() -> None:
    impl, case, n, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    rng = random.Random(1)
    stored = rng.sample(range(1 << 20, 1 << 40), n)
    expiring = case == "expiring"
    if impl in ("ttl", "ttl-clock", "lru"):
        from quartz_kit import LRUCache, TTLCache

        if impl == "lru":
            cache = LRUCache(n)
        elif impl == "ttl-clock":
            cache = TTLCache(n, 1e-9 if expiring else 1e6)
        elif expiring:
            cache = TTLCache(n, n // 2, timer=itertools.count().__next__)
        else:
            cache = TTLCache(n, 1e6)
    elif impl == "cachebox":
        import cachebox

        cache = cachebox.TTLCache(n, 1e-9 if expiring else 1e6)
    else:
        import cachetools

        cache = (
            cachetools.TTLCache(n, n // 2, timer=itertools.count().__next__)
            if expiring
            else cachetools.TTLCache(n, 1e6)
        )
    for k in stored:
        cache[k] = k
    if case == "hit":
        keys = [int(str(rng.choice(stored))) for _ in range(CALLGRIND_OPS)]
    else:
        keys = rng.sample(range(1 << 41, 1 << 42), CALLGRIND_OPS)
    if mode != "run":
        return
    if expiring:
        for k in keys:
            cache[k] = k
    else:
        get = cache.get
        for k in keys:
            get(k)


if __name__ == "__main__":
    callgrind_main()
