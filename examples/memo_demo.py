"""lru_cache: functools.lru_cache's behaviour, results kept in an LRUCache;
results that expire (ttl); awaited results for coroutine functions; one call
per key across threads."""

from __future__ import annotations

import asyncio
import threading
import time

from quartz_kit import lru_cache


@lru_cache(maxsize=64)
def fib(n: int) -> int:
    """Fibonacci numbers, each computed once."""
    return n if n < 2 else fib(n - 1) + fib(n - 2)


@lru_cache(maxsize=2, typed=True)
def describe(value: object, *, unit: str = "") -> str:
    return f"{value!r}{unit}"


@lru_cache(maxsize=128)
async def lookup(name: str) -> str:
    """A slow asynchronous look-up: concurrent callers share one call."""
    lookup_calls.append(name)
    await asyncio.sleep(0.01)
    return name.upper()


lookup_calls: list[str] = []


@lru_cache(maxsize=128, thread_safe=True)
def load(name: str) -> str:
    """A slow blocking load: threads missing the same name share one call."""
    load_calls.append(name)
    time.sleep(0.01)
    return name[::-1]


load_calls: list[str] = []


@lru_cache(maxsize=32, ttl=0.2)
def quote(symbol: str) -> str:
    """A price that goes stale: each result is kept for 0.2 seconds."""
    quote_calls.append(symbol)
    return f"{symbol}#{len(quote_calls)}"


quote_calls: list[str] = []


async def concurrent_lookups() -> list[str]:
    return await asyncio.gather(*(lookup("quartz") for _ in range(5)), lookup("kit"))


def demo() -> None:
    print("fib(80):             ", fib(80))
    print("fib.cache_info():    ", fib.cache_info())
    print("the cache behind it: ", type(fib.cache).__name__, f"with {len(fib.cache or ())} results")
    describe(1)
    describe(1.0)  # typed=True: a separate entry from describe(1)
    describe(1, unit="m")  # keywords are part of the key; the oldest entry is evicted
    print("typed keys, maxsize 2:", describe.cache_info(), describe.cache_parameters())
    fib.cache_clear()
    print("after cache_clear(): ", fib.cache_info(), "| wraps", fib.__wrapped__.__name__)

    first = quote("QK")
    again = quote("QK")  # within its lifetime: the stored result
    time.sleep(0.3)
    fresh = quote("QK")  # expired: the function runs again
    print("ttl=0.2 s:           ", first, again, "| 0.3 s later:", fresh, "|", quote.cache_info())
    print("                     ", quote.cache_parameters(), "kept in a", type(quote.cache).__name__)

    results = asyncio.run(concurrent_lookups())
    print("async, 6 awaits:     ", results, "| calls made:", lookup_calls)
    print("                     ", lookup.cache_info())

    threads = [threading.Thread(target=load, args=("flight",)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("4 threads, one key:  ", load("flight"), "| calls made:", load_calls, load.cache_info())


if __name__ == "__main__":
    demo()
