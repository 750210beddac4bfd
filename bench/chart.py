"""Benchmark results as a Markdown table and a PNG chart.

``python bench/chart.py bench/results/latest.json DIR`` redraws DIR/benchmarks.md
and DIR/bench.png from a saved run.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

OURS = "quartz_kit"

# One colour per implementation, fixed by name so that a peer looks the same in
# every panel and every run. Okabe and Ito's palette, which readers with any
# common colour-vision deficiency can tell apart, for the peers; greys for the
# reference floors (plain built-ins doing less than a full implementation).
COLOURS = {
    "lru-dict": "#0072B2",
    "cachetools": "#E69F00",
    "cachebox": "#009E73",
    "OrderedDict LRU": "#CC79A7",
    "quartz_kit (plain)": "#56B4E9",
    "frozendict": "#D55E00",
    "immutables.Map": "#0072B2",
    "Python recursion + FrozenDict": "#009E73",
    "Python recursion + frozendict": "#E69F00",
    "collections.deque": "#0072B2",
    "queue.SimpleQueue": "#E69F00",
    "str indexing": "#0072B2",
    "str.startswith(t, i)": "#E69F00",
    "array('I', utf-32 copy)": "#009E73",
    "dict": "#F0E442",
    "MappingProxyType": "#CC79A7",
    "dict (floor)": "#999999",
    "dict (copy, floor)": "#999999",
    "frozenset (floor)": "#555555",
}
SPARE_COLOURS = ["#0072B2", "#E69F00", "#009E73", "#CC79A7", "#D55E00", "#56B4E9", "#F0E442", "#000000"]


def _fmt_ratio(ratio: float | None) -> str:
    return "" if ratio is None else f"{ratio:.2f}x"


def losing(rows: list[dict]) -> list[dict]:
    """The rows of implementations faster than quartz_kit (ratio below 1), by
    module, the largest loss first."""
    slower = [r for r in rows if r["impl"] != OURS and r["ratio_to_ours"] is not None and r["ratio_to_ours"] < 1]
    return sorted(slower, key=lambda r: (r["module"], r["ratio_to_ours"]))


def machine_block(env: dict) -> list[str]:
    caches = ", ".join(f"{level} {size}" for level, size in env.get("caches", {}).items()) or "unknown"
    versions = ", ".join(f"{name} {version}" for name, version in env.get("versions", {}).items())
    cpus = env.get("cpus")
    usable = env.get("cpus_usable")
    cores = f"{cpus} logical CPUs" + (f", {usable} usable by the run" if usable and usable != cpus else "")
    lines = [
        "| machine | |",
        "|---|---|",
        f"| CPU | {env.get('processor', '?')} ({cores}) |",
        f"| caches | {caches} |",
        f"| system | {env.get('system', '?')} |",
        f"| Python | {env.get('python_build', env.get('python', '?'))} |",
        f"| packages | {versions or '?'} |",
    ]
    if env.get("commit"):
        lines.append(f"| quartz_kit commit | {env['commit']} |")
    return lines


def markdown_table(rows: list[dict], environment: dict) -> str:
    rounds = max((row.get("rounds", 0) for row in rows), default=0)
    lines = [
        "# Benchmarks",
        "",
        f"Every implementation of a case is timed in {rounds} interleaved rounds (each round times each "
        "implementation once); the figures are the median nanoseconds per operation, then the best, and "
        "the spread (half the interquartile range over the median). The last column is the peer's median "
        "over quartz_kit's: above 1.00x quartz_kit is faster, below it the peer is.",
        "",
        *machine_block(environment),
        "",
        "## Where quartz_kit is slower",
        "",
    ]
    slower = losing(rows)
    if slower:
        lines += [
            "Every case where another implementation measured faster than quartz_kit. Some are references "
            "rather than alternatives: the floors and plain `dict` do less than the full operation, and "
            "`quartz_kit (plain)` is the cache without the lock that the thread-safe case measures.",
            "",
            "| module | case | faster implementation | its ns/op | quartz_kit ns/op | peer / quartz_kit |",
            "|---|---|---|---:|---:|---:|",
        ]
        ours = {(r["module"], r["group"]): r["ns_per_op"] for r in rows if r["impl"] == OURS}
        for r in slower:
            lines.append(f"| {r['module']} | {r['group']} | {r['impl']} | {r['ns_per_op']:.1f} | "
                         f"{ours[r['module'], r['group']]:.1f} | {_fmt_ratio(r['ratio_to_ours'])} |")
    else:
        lines.append("Nowhere: quartz_kit measured fastest in every case.")
    lines += [
        "",
        "## All cases",
        "",
        "| module | case | implementation | ns/op | best | spread | peer / quartz_kit |",
        "|---|---|---|---:|---:|---:|---:|",
    ]
    for row in rows:
        shown = "" if row["impl"] == OURS else _fmt_ratio(row["ratio_to_ours"])
        best = row.get("best_ns_per_op")
        noise = row.get("spread")
        lines.append(f"| {row['module']} | {row['group']} | {row['impl']} | {row['ns_per_op']:.1f} | "
                     f"{'' if best is None else f'{best:.1f}'} | {'' if noise is None else f'{noise:.1%}'} | "
                     f"{shown} |")
    return "\n".join(lines) + "\n"


def _colours(peers: list[str]) -> dict[str, str]:
    """Each peer's fixed colour; one without a colour of its own, or whose
    colour another peer of the panel has taken, gets the first spare one (in
    the order of the names, so the result depends on the names alone)."""
    chosen: dict[str, str] = {}
    for p in sorted(peers, key=lambda p: (p not in COLOURS, p)):
        fixed = COLOURS.get(p)
        if fixed is None or fixed in chosen.values():
            fixed = next((c for c in SPARE_COLOURS if c not in chosen.values()), "#000000")
        chosen[p] = fixed
    return chosen


def _ticks(limit: float) -> list[float]:
    steps = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100]
    if limit <= 4:  # a narrow range has room for the steps next to 1
        steps += [0.8, 1.25]
    return sorted(t for t in steps if 1 / limit <= t <= limit)


BAR = 0.13  # inches per bar
GAP = 0.12  # inches between cases
LEGEND_COLUMNS = 3
LEGEND_ROW = 0.22  # inches per row of legend entries


def _peers(rows: list[dict]) -> list[str]:
    peers: list[str] = []
    for r in rows:
        if r["impl"] != OURS and r["ratio_to_ours"] is not None and r["impl"] not in peers:
            peers.append(r["impl"])
    return peers


def _panel(ax, legend_ax, rows: list[dict], module: str, limit: float) -> None:
    from matplotlib.patches import Patch

    cases: list[str] = []
    for r in rows:
        if r["impl"] != OURS and r["ratio_to_ours"] is not None and r["group"] not in cases:
            cases.append(r["group"])
    peers = _peers(rows)
    colours = _colours(peers)
    ratio = {(r["group"], r["impl"]): r["ratio_to_ours"] for r in rows if r["impl"] != OURS}
    y = 0.0
    centres = []
    for case in cases:
        present = [p for p in peers if (case, p) in ratio]
        top = y
        for peer in present:
            value = ratio[case, peer]
            ax.barh(y + BAR / 2, value - 1, left=1, height=BAR * 0.86, color=colours[peer],
                    edgecolor="#333333", linewidth=0.3)
            ax.text(value * 1.03 if value >= 1 else value / 1.03, y + BAR / 2, f"{value:.2f}",
                    va="center", ha="left" if value >= 1 else "right", fontsize=7.5, color="#222222")
            y += BAR
        centres.append((top + y) / 2)
        y += GAP
        ax.axhline(y - GAP / 2, color="#dddddd", linewidth=0.6)
    ax.set_ylim(y - GAP / 2, -GAP / 2)
    ax.set_yticks(centres, cases, fontsize=8.5)
    ax.tick_params(axis="y", length=0)
    ax.set_xscale("log")
    ax.set_xlim(1 / limit, limit)
    ticks = _ticks(limit)
    ax.set_xticks(ticks, [f"{t:g}" for t in ticks], fontsize=8.5)
    ax.minorticks_off()
    ax.tick_params(axis="x", labelbottom=True, labeltop=True, top=True)
    ax.axvspan(1 / limit, 1, color="#f2f2f2", zorder=0)  # the side where the peer is faster
    ax.axvline(1.0, color="black", linewidth=1.0)
    ax.grid(axis="x", color="#cccccc", linewidth=0.5)
    ax.set_axisbelow(True)
    # The title and the legend have an axes of their own above the panel, so
    # the legend never covers a bar.
    legend_ax.axis("off")
    legend_ax.set_title(f"quartz_kit.{module}", fontsize=10.5, loc="left", fontweight="bold")
    handles = [Patch(facecolor=colours[p], edgecolor="#333333", linewidth=0.3) for p in peers]
    legend_ax.legend(handles, peers, loc="upper left", ncol=LEGEND_COLUMNS, fontsize=8.5, frameon=False,
                     borderaxespad=0, handlelength=1.2, columnspacing=1.5)


def bar_chart(rows: list[dict], environment: dict, path: Path) -> None:
    """One panel per module, on one shared log scale centred at 1: each peer's
    time over quartz_kit's, per case; bars right of 1 are cases quartz_kit wins."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    compared = [r for r in rows if r["impl"] != OURS and r["ratio_to_ours"]]
    modules: list[str] = []
    for r in compared:
        if r["module"] not in modules:
            modules.append(r["module"])
    if not modules:
        return
    widest = max(max(r["ratio_to_ours"], 1 / r["ratio_to_ours"]) for r in compared)
    limit = max(2.0, widest * 2.2)  # room for the value labels at the ends
    heights = []
    for m in modules:
        mine = [r for r in compared if r["module"] == m]
        legend_rows = -(-len(_peers(mine)) // LEGEND_COLUMNS)
        heights += [legend_rows * LEGEND_ROW, len(mine) * BAR + len({r["group"] for r in mine}) * GAP]
    total = sum(heights) + 0.9 * len(modules) + 0.5  # titles, tick labels, the figure's title
    fig, axes = plt.subplots(2 * len(modules), 1, figsize=(9.0, total), layout="constrained",
                             gridspec_kw={"height_ratios": heights}, squeeze=False)
    for i, module in enumerate(modules):
        _panel(axes[2 * i + 1, 0], axes[2 * i, 0], [r for r in rows if r["module"] == module], module, limit)
    rounds = max((r.get("rounds", 0) for r in rows), default=0)
    median = f"median of {rounds} interleaved rounds" if rounds else "per operation"
    fig.suptitle(
        "Peer time / quartz_kit time, log scale: > 1: quartz_kit faster, < 1: peer faster (shaded)\n"
        f"{median}; Python {environment.get('python', '?')}, {environment.get('processor', '?')}",
        fontsize=10.5, x=0.01, ha="left",
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=150)
    plt.close(fig)


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: python bench/chart.py RESULTS.json DIR", file=sys.stderr)
        return 2
    saved = json.loads(Path(argv[0]).read_text())
    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    (out / "benchmarks.md").write_text(markdown_table(saved["results"], saved["environment"]))
    bar_chart(saved["results"], saved["environment"], out / "bench.png")
    print(f"wrote {out / 'benchmarks.md'} and {out / 'bench.png'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
