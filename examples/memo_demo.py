"""lru_cache: functools.lru_cache's behaviour, results kept in an LRUCache."""

from __future__ import annotations

from quartz_kit import lru_cache


@lru_cache(maxsize=64)
def fib(n: int) -> int:
    """Fibonacci numbers, each computed once."""
    return n if n < 2 else fib(n - 1) + fib(n - 2)


@lru_cache(maxsize=2, typed=True)
def describe(value: object, *, unit: str = "") -> str:
    return f"{value!r}{unit}"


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


if __name__ == "__main__":
    demo()
