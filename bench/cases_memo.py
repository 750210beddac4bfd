"""quartz_kit.memo.lru_cache against functools.lru_cache and the cachetools and
cachebox decorators over their LRU caches, and on coroutine functions against
async-lru's alru_cache; with a ttl, against cachetools' ttl_cache and the
cachetools and cachebox decorators over their TTL caches, and async-lru's ttl.

Each case calls a decorated function whose body does nearly nothing, so the
cost measured is the decorator's: building the key, looking it up, updating
recency, and on a miss storing the result (with an eviction once full).
Arguments are equal to, but not the same objects as, those of the calls that
stored them, as arguments computed at the call site would be.
"""

from __future__ import annotations

import asyncio
import functools
import os
import random
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator
from typing import Any

from harness import OURS, Case

from quartz_kit.memo import lru_cache

try:
    import cachetools
    import cachetools.func
except ImportError:  # pragma: no cover - optional peer
    cachetools = None
try:
    import cachebox
except ImportError:  # pragma: no cover
    cachebox = None
try:
    import async_lru
except ImportError:  # pragma: no cover
    async_lru = None

Decorator = Callable[[Callable[..., Any]], Callable[..., Any]]


def decorators(maxsize: int) -> dict[str, Decorator]:
    impls: dict[str, Decorator] = {
        OURS: lru_cache(maxsize=maxsize),
        "functools.lru_cache": functools.lru_cache(maxsize=maxsize),
    }
    if cachetools is not None:
        impls["cachetools.cached"] = lambda f: cachetools.cached(cachetools.LRUCache(maxsize))(f)
    if cachebox is not None:
        impls["cachebox.cached"] = lambda f: cachebox.cached(cachebox.LRUCache(maxsize))(f)
    return impls


# Long enough that nothing expires during a run: the cases measure what a
# lifetime costs on hits and misses, not expiry itself.
TTL = 3600.0


def ttl_decorators(maxsize: int) -> dict[str, Decorator]:
    impls: dict[str, Decorator] = {OURS: lru_cache(maxsize=maxsize, ttl=TTL)}
    if cachetools is not None:
        impls["cachetools.func.ttl_cache"] = cachetools.func.ttl_cache(maxsize=maxsize, ttl=TTL)
        impls["cachetools.cached"] = lambda f: cachetools.cached(cachetools.TTLCache(maxsize, TTL))(f)
    if cachebox is not None:
        impls["cachebox.cached"] = lambda f: cachebox.cached(cachebox.TTLCache(maxsize, TTL))(f)
    return impls


def one(x: Any) -> Any:
    return x


def three(a: Any, b: Any, c: Any = None) -> Any:
    return a


def fresh(values: list[Any]) -> list[Any]:
    """Equal values that are distinct objects."""
    return [int(str(v)) if isinstance(v, int) else "".join(list(v)) for v in values]


def args_for(kind: str, count: int, seed: int) -> list[Any]:
    rng = random.Random(seed)
    ints = rng.sample(range(1 << 20, 1 << 40), count)
    return ints if kind == "int" else [f"key:{i:x}" for i in ints]


def hit_one(deco: Decorator, kind: str) -> Callable[[], Callable[[], None]]:
    def make() -> Callable[[], None]:
        f = deco(one)
        stored = args_for(kind, 100, 1)
        for x in stored:
            f(x)
        calls = fresh(stored) * 10

        def run() -> None:
            for x in calls:
                f(x)

        return run

    return make


def hit_three(deco: Decorator) -> Callable[[], Callable[[], None]]:
    def make() -> Callable[[], None]:
        f = deco(three)
        stored = [(i, f"k{i}", i * 7) for i in args_for("int", 100, 2)]
        for a, b, c in stored:
            f(a, b, c=c)
        calls = [
            (a, b, c)
            for a, b, c in zip(
                fresh([s[0] for s in stored]), fresh([s[1] for s in stored]), fresh([s[2] for s in stored])
            )
        ] * 10

        def run() -> None:
            for a, b, c in calls:
                f(a, b, c=c)

        return run

    return make


def two(a: Any, b: Any) -> Any:
    return a


def hit_two(deco: Decorator) -> Callable[[], Callable[[], None]]:
    def make() -> Callable[[], None]:
        f = deco(two)
        stored = [(i, f"k{i}") for i in args_for("int", 100, 8)]
        for a, b in stored:
            f(a, b)
        calls = list(zip(fresh([s[0] for s in stored]), fresh([s[1] for s in stored]))) * 10

        def run() -> None:
            for a, b in calls:
                f(a, b)

        return run

    return make


def hit_three_positional(deco: Decorator) -> Callable[[], Callable[[], None]]:
    def make() -> Callable[[], None]:
        f = deco(three)
        stored = [(i, f"k{i}", i * 7) for i in args_for("int", 100, 10)]
        for a, b, c in stored:
            f(a, b, c)
        calls = (
            list(zip(fresh([s[0] for s in stored]), fresh([s[1] for s in stored]), fresh([s[2] for s in stored]))) * 10
        )

        def run() -> None:
            for a, b, c in calls:
                f(a, b, c)

        return run

    return make


def misses_positional(deco: Decorator, n: int, spread: bool = False) -> Callable[[], Callable[[], None]]:
    # Every call misses; an unbounded cache is cleared first, so that each run
    # misses again. The arguments are passed one by one, as a call site
    # writes them; with `spread`, as f(*t) of a prebuilt tuple, which
    # functools.lru_cache takes as its key as it is (no tuple to build).
    def make() -> Callable[[], None]:
        f = deco((one, two, three)[n - 1])
        calls = [(x, f"k{x:x}", x * 7)[:n] for x in args_for("int", 20_000, 11)]
        clear = f.cache_clear

        def run_spread() -> None:
            clear()
            for a in calls:
                f(*a)

        def run_one() -> None:
            clear()
            for (a,) in calls:
                f(a)

        def run_two() -> None:
            clear()
            for a, b in calls:
                f(a, b)

        def run_three() -> None:
            clear()
            for a, b, c in calls:
                f(a, b, c)

        return run_spread if spread else (run_one, run_two, run_three)[n - 1]

    return make


def misses_two(deco: Decorator) -> Callable[[], Callable[[], None]]:
    def make() -> Callable[[], None]:
        f = deco(two)
        calls = [(x, x & 0xFF) for x in args_for("int", 20_000, 9)]

        def run() -> None:
            for a, b in calls:
                f(a, b)

        return run

    return make


def misses(deco: Decorator) -> Callable[[], Callable[[], None]]:
    # Cycling through far more keys than the cache holds: every call misses
    # and, the cache being full, evicts.
    def make() -> Callable[[], None]:
        f = deco(one)
        calls = args_for("int", 20_000, 3)

        def run() -> None:
            for x in calls:
                f(x)

        return run

    return make


ZIPF_CALLS, ZIPF_KEYS, ZIPF_MAXSIZE = 400_000, 200_000, 20_000


def zipf_calls() -> list[int]:
    rng = random.Random(4)
    keys = args_for("int", ZIPF_KEYS, 5)
    weights = [1.0 / rank for rank in range(1, ZIPF_KEYS + 1)]
    return fresh(rng.choices(keys, weights=weights, k=ZIPF_CALLS))


def zipf(deco: Decorator, calls: list[int]) -> Callable[[], Callable[[], None]]:
    def make() -> Callable[[], None]:
        f = deco(one)
        clear = getattr(f, "cache_clear", None) or f.cache.clear  # cachetools/cachebox keep theirs on .cache

        def run() -> None:
            clear()
            for x in calls:
                f(x)

        return run

    return make


def async_decorators(maxsize: int) -> dict[str, Decorator]:
    impls: dict[str, Decorator] = {OURS: lru_cache(maxsize=maxsize)}
    if async_lru is not None:
        impls["async_lru.alru_cache"] = async_lru.alru_cache(maxsize=maxsize)
    return impls


def async_ttl_decorators(maxsize: int) -> dict[str, Decorator]:
    impls: dict[str, Decorator] = {OURS: lru_cache(maxsize=maxsize, ttl=TTL)}
    if async_lru is not None:
        impls["async_lru.alru_cache"] = async_lru.alru_cache(maxsize=maxsize, ttl=TTL)
    return impls


async def one_async(x: Any) -> Any:
    return x


def awaited(deco: Decorator, calls: list[Any], stored: list[Any]) -> Callable[[], Callable[[], None]]:
    # Each run awaits every call in one coroutine on a loop of the case's own.
    def make() -> Callable[[], None]:
        f = deco(one_async)
        loop = asyncio.new_event_loop()

        async def fill() -> None:
            for x in stored:
                await f(x)

        async def body() -> None:
            for x in calls:
                await f(x)

        loop.run_until_complete(fill())

        def run() -> None:
            loop.run_until_complete(body())

        return run

    return make


def cases() -> Iterator[Case]:
    for kind in ("int", "str"):
        for impl, deco in decorators(128).items():
            yield Case(f"hit, one {kind} argument", impl, hit_one(deco, kind), 1000)
    for impl, deco in decorators(128).items():
        yield Case("hit, two positional + one keyword", impl, hit_three(deco), 1000)
    for impl, deco in decorators(128).items():
        yield Case("hit, two positional arguments", impl, hit_two(deco), 1000)
    unbounded = {OURS: lru_cache(maxsize=None), "functools.lru_cache": functools.lru_cache(maxsize=None)}
    for impl, deco in unbounded.items():
        yield Case("hit, one int argument, maxsize None", impl, hit_one(deco, "int"), 1000)
    for impl, deco in unbounded.items():
        yield Case("hit, two positional arguments, maxsize None", impl, hit_two(deco), 1000)
    for impl, deco in decorators(128).items():
        yield Case("hit, three positional arguments", impl, hit_three_positional(deco), 1000)
    for impl, deco in unbounded.items():
        yield Case("hit, three positional arguments, maxsize None", impl, hit_three_positional(deco), 1000)
    for n in (1, 2, 3):
        for maxsize in (128, None):
            both = {OURS: lru_cache(maxsize=maxsize), "functools.lru_cache": functools.lru_cache(maxsize=maxsize)}
            for impl, deco in both.items():
                yield Case(
                    f"miss, {n} positional argument{'s' if n > 1 else ''}, maxsize {maxsize}",
                    impl,
                    misses_positional(deco, n),
                    20_000,
                )
    for maxsize in (128, None):
        both = {OURS: lru_cache(maxsize=maxsize), "functools.lru_cache": functools.lru_cache(maxsize=maxsize)}
        for impl, deco in both.items():
            yield Case(f"miss, f(*t) of a 2-tuple, maxsize {maxsize}", impl, misses_positional(deco, 2, True), 20_000)
    for impl, deco in decorators(128).items():
        yield Case("miss with eviction, one int argument", impl, misses(deco), 20_000)
    for impl, deco in decorators(128).items():
        yield Case("miss with eviction, two-argument key", impl, misses_two(deco), 20_000)
    calls = zipf_calls()
    for impl, deco in decorators(ZIPF_MAXSIZE).items():
        yield Case("Zipf: 400k calls, 200k keys, maxsize 20k", impl, zipf(deco, calls), ZIPF_CALLS)
    stored = args_for("int", 100, 6)
    for impl, deco in async_decorators(128).items():
        yield Case("async hit, one int argument", impl, awaited(deco, fresh(stored) * 10, stored), 1000)
    for impl, deco in async_decorators(128).items():
        yield Case(
            "async miss with eviction, one int argument", impl, awaited(deco, args_for("int", 5_000, 7), []), 5_000
        )
    for impl, deco in ttl_decorators(128).items():
        yield Case("ttl: hit, one int argument", impl, hit_one(deco, "int"), 1000)
    for impl, deco in ttl_decorators(128).items():
        yield Case("ttl: hit, two positional arguments", impl, hit_two(deco), 1000)
    for impl, deco in ttl_decorators(128).items():
        yield Case("ttl: miss with eviction, one int argument", impl, misses(deco), 20_000)
    for impl, deco in async_ttl_decorators(128).items():
        yield Case("ttl: async hit, one int argument", impl, awaited(deco, fresh(stored) * 10, stored), 1000)
    for impl, deco in async_ttl_decorators(128).items():
        yield Case(
            "ttl: async miss with eviction, one int argument", impl, awaited(deco, args_for("int", 5_000, 7), []), 5_000
        )


# Instruction counts of the call paths, for callgrind (repeatable on a loaded
# machine, unlike timings): `python bench/cases_memo.py callgrind` runs this
# file again under valgrind, which writes a profile each time getppid() is
# called; one call separates the cases, so each profile holds the
# instructions of one case. Prints instructions per call, the loop's
# included, for quartz_kit and functools, hit (fresh copies of 100 stored
# argument lists) and miss (arguments never seen, evicting once a bounded
# cache is full), with 1, 2 or 3 positional arguments (an int, then a str,
# then an int), maxsize 128 and None.

CALLGRIND_CALLS = 20_000


def callgrind_cases() -> list[tuple[str, str, int, int | None]]:
    return [
        (impl, case, n, maxsize)
        for impl in (OURS, "functools")
        for case in ("hit", "miss")
        for n in (1, 2, 3)
        for maxsize in (128, None)
    ]


def callgrind_segments() -> None:
    for impl, case, n, maxsize in callgrind_cases():
        deco = lru_cache(maxsize=maxsize) if impl == OURS else functools.lru_cache(maxsize=maxsize)
        f = deco(three if n == 3 else two if n == 2 else one)
        ints = args_for("int", 100 if case == "hit" else CALLGRIND_CALLS, n)
        stored = [(i, f"k{i:x}", i * 7)[:n] for i in ints]
        if case == "hit":
            for a in stored:
                f(*a)
            calls = [tuple(fresh(list(a))) for a in stored] * (CALLGRIND_CALLS // 100)
        else:
            calls = stored
        drive = (drive1, drive2, drive3)[n - 1]
        os.getppid()  # the case's calls start a profile of their own
        drive(f, calls)
        os.getppid()


def drive1(f: Callable[..., Any], calls: list[tuple[Any, ...]]) -> None:
    for (a,) in calls:
        f(a)


def drive2(f: Callable[..., Any], calls: list[tuple[Any, ...]]) -> None:
    for a, b in calls:
        f(a, b)


def drive3(f: Callable[..., Any], calls: list[tuple[Any, ...]]) -> None:
    for a, b, c in calls:
        f(a, b, c)


def callgrind_report() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg")
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--dump-before=getppid",
                f"--callgrind-out-file={out}",
                sys.executable,
                __file__,
                "callgrind-segments",
            ],
            check=True,
            capture_output=True,
            env={**os.environ, "PYTHONHASHSEED": "0"},
        )
        totals = []
        for i in range(1, 2 * len(callgrind_cases()) + 1):
            with open(f"{out}.{i}") as profile:
                totals.append(next(int(line.split()[1]) for line in profile if line.startswith("summary:")))
    print(f"instructions per call, {sys.implementation.name} {sys.version.split()[0]}, {CALLGRIND_CALLS} calls a case")
    for k, (impl, case, n, maxsize) in enumerate(callgrind_cases()):
        print(f"{impl:12} {case:5} {n} args maxsize {maxsize!s:5} {totals[2 * k + 1] // CALLGRIND_CALLS:6}")


if __name__ == "__main__":
    if sys.argv[1:] == ["callgrind-segments"]:
        callgrind_segments()
    elif sys.argv[1:] == ["callgrind"]:
        callgrind_report()
