"""freeze() and FrozenDict: request settings used as cache keys."""

from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any

from quartz_kit.frozen import NULL_FROZEN_DICT, FrozenDict, freeze, thaw


def settings_key(settings: dict[str, Any]) -> FrozenDict[str, Any]:
    """An immutable, hashable copy of nested settings (lists and sets included)."""
    return freeze(settings)


def demo() -> None:
    settings = {"region": "eu", "retries": 3, "hosts": ["a.example", "b.example"], "flags": {"gzip", "tls"}}
    key = settings_key(settings)
    print(f"freeze(settings)   -> {key!r}")
    print(f"hosts became       -> {key['hosts']!r} (a tuple), flags -> {key['flags']!r}")

    # The hash ignores insertion order, so equal settings find the same entry.
    reordered = settings_key(dict(reversed(list(settings.items()))))
    cache = {key: "response #1"}
    print(f"same key, reordered: equal={key == reordered}, same hash={hash(key) == hash(reordered)}")
    print(f"cache[reordered]   -> {cache[reordered]!r}")

    # Read-only mapping access; each listing is a new list the caller may change.
    print(f"key.get('proxy', 'none') -> {key.get('proxy', 'none')!r}; 'region' in key -> {'region' in key}")
    listing = key.keys()
    listing.append("mine")
    print(f"key.keys() after changing a listing -> {key.keys()!r}")

    # Built from pairs too; values are frozen on the way in, keys kept as given.
    pairs = FrozenDict([("point", [1, 2]), ("point", [3, 4])])
    print(f"FrozenDict(pairs)  -> {pairs!r} (the later value wins)")

    try:
        key == settings  # noqa: B015 - comparing with a plain dict is refused
    except TypeError as exc:
        print(f"key == settings    -> TypeError: {exc}")

    # A Mapping for code that accepts any mapping, and for match statements.
    print(f"isinstance(key, Mapping) -> {isinstance(key, Mapping)}; {FrozenDict[str, Any]} in annotations")
    match key:
        case {"region": str(region), "retries": int(retries)}:
            print(f"match key           -> region={region!r}, retries={retries}")
        case _:
            print("match key           -> no match")

    # thaw() gives plain, mutable data back: json can write it, freeze takes it back.
    plain = thaw(key)
    print(f"json.dumps(thaw(key)) -> {json.dumps(plain, sort_keys=True, default=sorted)}")
    print(f"freeze(thaw(key)) == key -> {freeze(plain) == key}")

    # The null mapping: empty, unhashable, listing one sentinel entry.
    null = NULL_FROZEN_DICT
    print(f"NULL_FROZEN_DICT   -> {null!r}: len={len(null)}, null['x']={null['x']!r}, list={list(null)!r}")


if __name__ == "__main__":
    demo()
