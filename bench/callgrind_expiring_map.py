"""Instruction counts for TTLCache's hot paths, for callgrind (repeatable on a
loaded machine, unlike timings):

    PYTHONHASHSEED=0 valgrind --tool=callgrind --callgrind-out-file=out.%p \\
        python bench/callgrind_expiring_map.py IMPL CASE N MODE

IMPL: ttl (TTLCache), ttl-clock (TTLCache on its own clock, for expiring),
lru (LRUCache), cachebox, cachetools; CASE: hit, miss or
expiring (new keys into a full cache whose entry to go has expired: TTLCache
on an operation-counting timer, cachebox with a 1 ns lifetime); N: entries;
MODE: base (builds the state only) or run (builds it, then 200,000
operations). The difference of the two totals over 200,000 is the cost of one
operation, the loop's included.
"""

from __future__ import annotations

import itertools
import random
import sys

OPS = 200_000


def main() -> None:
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

        cache = (cachetools.TTLCache(n, n // 2, timer=itertools.count().__next__) if expiring
                 else cachetools.TTLCache(n, 1e6))
    for k in stored:
        cache[k] = k
    if case == "hit":
        keys = [int(str(rng.choice(stored))) for _ in range(OPS)]
    else:
        keys = rng.sample(range(1 << 41, 1 << 42), OPS)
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
    main()
