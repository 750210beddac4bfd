"""LRUCache: memoising a slow lookup, and what least-recently-used means."""

from __future__ import annotations

import threading

from quartz_kit.recency_map import LRUCache


def slow_square(n: int, cache: LRUCache[int, int], misses: list[int]) -> int:
    """A stand-in for an expensive call, remembered for the last few inputs."""
    cached = cache.get(n)
    if cached is not None:
        return cached
    misses.append(n)
    result = n * n
    cache[n] = result
    return result


def demo() -> None:
    cache: LRUCache[str, int] = LRUCache(3)
    for word in ("alpha", "beta", "gamma"):
        cache[word] = len(word)
    print("filled to capacity:  ", cache.items())
    cache.get("alpha")  # touching a key makes it the most recent
    print("after get('alpha'):  ", cache.keys(), f"(head={cache.head!r}, tail={cache.tail!r})")
    cache["delta"] = 5  # a new key evicts the least recent one: beta
    print("after set('delta'):  ", cache.keys())
    print("'beta' in cache:     ", "beta" in cache, "| has('gamma'):", cache.has("gamma"))
    print("pop('gamma'):        ", cache.pop("gamma"), "| pop('nope', 0):", cache.pop("nope", 0))
    print("peek('alpha'):       ", cache.peek("alpha"), "| order unchanged:", cache.keys())
    print("popitem():           ", cache.popitem(), "then", repr(cache))
    try:
        cache["nope"]
    except KeyError as exc:
        print("cache['nope']:        KeyError", exc)

    squares: LRUCache[int, int] = LRUCache(4)
    misses: list[int] = []
    for n in (1, 2, 3, 1, 2, 9, 8, 7, 1):
        slow_square(n, squares, misses)
    print("memoised squares:    ", squares.items(), f"computed {len(misses)} of 9 calls: {misses}")
    print("hits, misses:        ", (squares.hits, squares.misses), "(counted by get and [])")
    print("most recent first:   ", list(reversed(squares)))

    config: LRUCache[str, str] = LRUCache(4)
    config.update({"host": "localhost", "port": "8080"}, user="admin")  # each set in order
    config.setdefault("port", "80")  # present: kept, and now the most recent
    config.setdefault("mode", "dev")  # absent: set to the default, in one lookup
    print("update + setdefault: ", config.items())

    shared: LRUCache[int, int] = LRUCache(100, thread_safe=True)
    shared[0] = 0

    def bump() -> None:
        for _ in range(1000):
            with shared:  # hold the lock across a read-modify-write
                shared[0] = shared[0] + 1

    workers = [threading.Thread(target=bump) for _ in range(4)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    print("thread-safe counter: ", shared[0], f"(capacity {shared.capacity}, {len(shared)} entry)")


if __name__ == "__main__":
    demo()
