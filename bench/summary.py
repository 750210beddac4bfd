"""The README's benchmark summary from the published tables, one column of
ratios per Python version.

``python bench/summary.py docs/benchmarks.md docs/benchmarks-3.13.md`` prints
the selected cases (quartz_kit's ns/op and every peer's ratio on each version)
and every case where a peer measured faster on any version. The ratios are the
peer's time over quartz_kit's: above 1.00 quartz_kit is faster.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

from chart import OURS, from_markdown

# (module, case, peers): the cases the README's claims rest on.
SELECTED = [
    ("recency_map", "get hit (int keys, 1,000)", ["lru-dict", "cachetools", "cachebox", "dict"]),
    ("recency_map", "get hit (str keys, 1,000,000)", ["cachebox", "dict"]),
    ("recency_map", "set new, evicting (int keys, 1,000)", ["lru-dict", "cachebox"]),
    ("recency_map", "set new, evicting (str keys, 100,000)", ["lru-dict", "cachebox"]),
    ("recency_map", "get miss (int keys, 1,000)", ["lru-dict", "cachebox"]),
    ("recency_map", "get miss (int keys, 100,000)", ["lru-dict", "cachebox"]),
    ("recency_map", "get miss (str keys, 100,000)", ["lru-dict", "cachebox"]),
    ("recency_map", "get miss (int keys, 1,000,000)", ["lru-dict", "cachebox"]),
    ("memo", "hit, one int argument", ["functools.lru_cache", "cachebox.cached"]),
    ("memo", "hit, two positional arguments", ["functools.lru_cache"]),
    ("memo", "hit, two positional arguments, maxsize None", ["functools.lru_cache"]),
    ("memo", "miss with eviction, two-argument key", ["functools.lru_cache"]),
    ("memo", "Zipf: 400k calls, 200k keys, maxsize 20k", ["functools.lru_cache", "cachetools.cached"]),
    ("frozen", "construct from dict (10)", ["frozendict", "immutables.Map", "floor: d.copy() + set(d)"]),
    ("frozen", "construct from dict (1,000)", ["frozendict", "immutables.Map", "floor: d.copy() + set(d)"]),
    ("frozen", "x[k] hit (str keys)", ["frozendict", "immutables.Map", "dict"]),
    ("frozen", "hash(x) cached", ["frozendict", "immutables.Map"]),
    ("frozen", "freeze() JSON-like (1,007 nodes)", ["Python recursion + FrozenDict"]),
    ("plain_fifo", "put+get, steady size 1", ["collections.deque", "queue.SimpleQueue"]),
    ("plain_fifo", "put 1,000 then drain", ["collections.deque", "queue.SimpleQueue"]),
    ("scanner", "JSON records, 1 MB (per char)", ["str indexing", "re.finditer master pattern"]),
    ("text_scanner", "matches_ahead 3-char hit", ["str.startswith(t, i)"]),
]


def _version(path: Path, text: str) -> str:
    found = re.search(r"^\| Python \| CPython (\d+\.\d+)", text, re.M)
    return found.group(1) if found else path.stem


def _peer_matches(impl: str, peer: str) -> bool:
    return impl == peer or impl.startswith(peer + " ") or impl.startswith(peer + ",")


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    tables = []
    for name in argv:
        path = Path(name)
        text = path.read_text()
        rows, _ = from_markdown(text)
        tables.append((_version(path, text), rows))
    versions = [v for v, _ in tables]

    def lookup(rows: list[dict], module: str, case: str) -> dict[str, dict]:
        return {r["impl"]: r for r in rows if r["module"] == module and r["group"] == case}

    print(
        "| case | quartz_kit ns/op ("
        + " / ".join(versions)
        + ") | peer time / quartz_kit time ("
        + " / ".join(versions)
        + ") |"
    )
    print("|---|---:|---|")
    for module, case, peers in SELECTED:
        per_version = [lookup(rows, module, case) for _, rows in tables]
        if not any(OURS in found for found in per_version):
            continue
        ours = " / ".join(f"{found[OURS]['ns_per_op']:,.0f}" if OURS in found else "-" for found in per_version)
        cells = []
        for peer in peers:
            ratios = []
            for found in per_version:
                impl = next((i for i in found if _peer_matches(i, peer)), None)
                ratio = found[impl]["ratio_to_ours"] if impl else None
                ratios.append("-" if ratio is None else f"{ratio:.2f}")
            if any(r != "-" for r in ratios):
                cells.append(f"{peer} {' / '.join(ratios)}")
        print(f"| {module}: {case} | {ours} | {', '.join(cells)} |")

    print()
    print("Slower than a peer (peer time / quartz_kit time below 1.00 on " + " or ".join(versions) + "):")
    print()
    print("| module | case | faster implementation | " + " | ".join(versions) + " |")
    print("|---|---|---|" + "---:|" * len(versions))
    keys: dict[tuple[str, str, str], list[str]] = {}
    for index, (_, rows) in enumerate(tables):
        for r in rows:
            if r["impl"] == OURS or r["ratio_to_ours"] is None:
                continue
            cell = keys.setdefault((r["module"], r["group"], r["impl"]), ["-"] * len(tables))
            cell[index] = f"{r['ratio_to_ours']:.2f}"
    for (module, case, impl), ratios in sorted(keys.items()):
        if any(r != "-" and float(r) < 1 for r in ratios):
            print(f"| {module} | {case} | {impl} | " + " | ".join(ratios) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
