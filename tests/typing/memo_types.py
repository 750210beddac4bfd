"""Static checks of quartz_kit.memo's stub: run by mypy --strict and pyright,
never executed for its results (it runs without error, though)."""

from __future__ import annotations

import asyncio
import functools
from collections.abc import Hashable
from typing import Any, assert_type

from quartz_kit import LRUCache, TTLCache, lru_cache


@lru_cache(maxsize=8)
def scale(x: int, *, by: float = 1.0) -> float:
    return x * by


@lru_cache
def size(s: str) -> int:
    return len(s)


@lru_cache(maxsize=None, typed=True, thread_safe=True)
def pair(a: int, b: str) -> tuple[int, str]:
    return a, b


@lru_cache(maxsize=16)
async def fetch(key: str) -> bytes:
    return key.encode()


@lru_cache(maxsize=None, ttl=2.5, thread_safe=True)
def fresh(key: str) -> list[str]:
    return [key]


@lru_cache(ttl=60)
async def fetch_fresh(key: str) -> bytes:
    return key.encode()


class Point:
    def __init__(self, x: int) -> None:
        self.x = x

    @lru_cache(maxsize=4)
    def scaled(self, k: int, *, offset: int = 0) -> int:
        return self.x * k + offset

    @lru_cache
    async def later(self, k: int) -> int:
        return self.x * k


def check() -> None:
    assert_type(scale(1, by=2.0), float)
    assert_type(size("abc"), int)
    assert_type(pair(1, "a"), tuple[int, str])
    assert_type(scale.cache_info(), functools._CacheInfo)  # pyright: ignore[reportPrivateUsage]
    assert_type(scale.cache_info().hits, int)
    assert_type(scale.cache_clear(), None)
    assert_type(scale.cache_parameters(), dict[str, Any])
    assert_type(scale.cache, LRUCache[Hashable, Any] | TTLCache[Hashable, Any] | None)
    assert_type(fresh("k"), list[str])
    assert_type(lru_cache(len, ttl=1)("abc"), int)

    p = Point(2)
    # Bound through the descriptor: the parameters after self are kept.
    assert_type(p.scaled(3, offset=1), int)
    bound = p.scaled
    assert_type(bound(3), int)
    # Looked up on the class: the wrapper itself, self included.
    assert_type(Point.scaled(p, 3), int)
    Point.scaled.cache_clear()


async def check_async() -> None:
    # A memoised coroutine function is awaited as the function is.
    assert_type(await fetch("k"), bytes)
    assert_type(await Point(2).later(3), int)
    assert_type(fetch.cache_info().misses, int)
    assert_type(await fetch_fresh("k"), bytes)


def misuse() -> None:
    scale("x")  # type: ignore[arg-type]
    size(b"x")  # type: ignore[arg-type]
    Point(1).scaled("x")  # type: ignore[arg-type]
    Point(1).scaled(1, 2)  # type: ignore[call-arg]
    lru_cache(ttl="5")  # type: ignore[call-overload]


if __name__ == "__main__":
    check()
    asyncio.run(check_async())
