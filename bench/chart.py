"""Benchmark results as a Markdown table and PNG charts.

``python bench/chart.py bench/results/latest.json DIR`` redraws DIR/benchmarks.md
and the charts from a saved run; ``python bench/chart.py DIR/benchmarks.md DIR``
redraws the charts alone from the published table (the run's JSON is not kept
in the repository). The charts are DIR/bench-headline.png, the dozen cases
behind the README's claims (the losing ones too), and DIR/bench-<module>.png,
every case of one module.
"""

from __future__ import annotations

import json
import re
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
# Spares for peers without a colour of their own (or whose colour another peer
# of the panel has): Paul Tol's muted scheme, after Okabe and Ito's. No black,
# which reads as the axis line at 1.
SPARE_COLOURS = [
    "#0072B2",
    "#E69F00",
    "#009E73",
    "#CC79A7",
    "#D55E00",
    "#56B4E9",
    "#F0E442",
    "#882255",
    "#44AA99",
    "#999933",
    "#AA4499",
    "#332288",
    "#117733",
    "#88CCEE",
]

# Comparisons no user makes are kept in the table but left out of the charts:
# a per-query str.count over the whole text answers line/column by rescanning
# it each time (no one would index a text that way).
NOT_CHARTED = {
    ("scanner", "line and column of an index, 20,000 lines", "str.count / str.rfind"),
}
# Implementations that are references rather than alternatives, named as such
# in the charts: they do less than the case's full operation.
REFERENCE_LABELS = {
    "array('I', utf-32 copy)": "reference: array('I') UTF-32 copy (not an alternative)",
}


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
            lines.append(
                f"| {r['module']} | {r['group']} | {r['impl']} | {r['ns_per_op']:.1f} | "
                f"{ours[r['module'], r['group']]:.1f} | {_fmt_ratio(r['ratio_to_ours'])} |"
            )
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
        lines.append(
            f"| {row['module']} | {row['group']} | {row['impl']} | {row['ns_per_op']:.1f} | "
            f"{'' if best is None else f'{best:.1f}'} | {'' if noise is None else f'{noise:.1%}'} | "
            f"{shown} |"
        )
    return "\n".join(lines) + "\n"


def _colours(peers: list[str]) -> dict[str, str]:
    """Each peer's fixed colour; one without a colour of its own, or whose
    colour another peer of the panel has taken, gets the first spare one (in
    the order of the names, so the result depends on the names alone)."""
    chosen: dict[str, str] = {}
    for p in sorted(peers, key=lambda p: (p not in COLOURS, p)):
        fixed = COLOURS.get(p)
        if fixed is None or fixed in chosen.values():
            fixed = next((c for c in SPARE_COLOURS if c not in chosen.values()), "#777777")
        chosen[p] = fixed
    return chosen


def _ticks(limit: float) -> list[float]:
    steps = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100]
    if limit <= 4:  # a narrow range has room for the steps next to 1
        steps += [0.8, 1.25]
    return sorted(t for t in steps if 1 / limit <= t <= limit)


BAR = 0.15  # inches per bar
GAP = 0.14  # inches between cases
LEGEND_COLUMNS = 3
LEGEND_ROW = 0.2  # inches per row of legend entries
PANEL_CASES = 16  # cases per panel; a module with more is split over several
WIDTH = 9.0  # inches
DPI = 120
WIN, LOSE = "#0072B2", "#D55E00"  # headline bars: quartz_kit faster, the peer faster

# The README's chart: (module, case, peers) of the cases its claims rest on,
# the losing ones included, each against the peers a user would pick instead.
HEADLINE = [
    ("recency_map", "get hit (int keys, 1,000)", ["lru-dict", "cachebox", "cachetools"]),
    ("recency_map", "set new, evicting (int keys, 100,000)", ["lru-dict", "cachebox", "cachetools"]),
    ("recency_map", "get miss (int keys, 1,000,000)", ["lru-dict", "cachebox"]),
    ("recency_map", "create, destroy (capacity 1,000,000)", ["lru-dict", "cachebox"]),
    ("memo", "hit, one int argument", ["functools.lru_cache", "cachebox.cached"]),
    ("memo", "Zipf: 400k calls, 200k keys, maxsize 20k", ["functools.lru_cache", "cachetools.cached"]),
    ("frozen", "construct from dict (1,000)", ["frozendict", "immutables.Map"]),
    ("frozen", "x[k] hit (str keys)", ["frozendict", "immutables.Map", "MappingProxyType"]),
    ("frozen", "freeze() JSON-like (1,007 nodes)", ["Python recursion + FrozenDict"]),
    ("plain_fifo", "put+get, steady size 1", ["collections.deque", "queue.SimpleQueue"]),
    ("scanner", "JSON records, 1 MB (per char)", ["str indexing", "re.finditer master pattern"]),
    ("text_scanner", "matches_ahead 3-char hit", ["str.startswith(t, i)"]),
]
# How the headline names each module's type.
TYPE_OF = {
    "recency_map": "LRUCache",
    "memo": "lru_cache",
    "frozen": "FrozenDict",
    "plain_fifo": "SimpooQueue",
    "scanner": "TextScanner",
    "text_scanner": "StringCursor",
}


def charted(rows: list[dict]) -> list[dict]:
    """The rows the charts show: compared with quartz_kit, and not one of the
    comparisons no user would make; references carry their floor label."""
    shown = []
    for r in rows:
        if r["impl"] == OURS or not r["ratio_to_ours"] or (r["module"], r["group"], r["impl"]) in NOT_CHARTED:
            continue
        shown.append({**r, "impl": REFERENCE_LABELS.get(r["impl"], r["impl"])})
    return shown


def _peers(rows: list[dict]) -> list[str]:
    peers: list[str] = []
    for r in rows:
        if r["impl"] != OURS and r["ratio_to_ours"] is not None and r["impl"] not in peers:
            peers.append(r["impl"])
    return peers


def _is_reference(impl: str) -> bool:
    return impl.startswith(("floor", "reference")) or "(floor" in impl


def _limit(rows: list[dict]) -> float:
    widest = max((max(r["ratio_to_ours"], 1 / r["ratio_to_ours"]) for r in rows), default=1.0)
    return max(2.0, widest * 2.4)  # room for the value labels at the ends


def _value_label(ax, value: float, y: float) -> None:
    ax.text(
        value * 1.04 if value >= 1 else value / 1.04,
        y,
        f"{value:.2f}",
        va="center",
        ha="left" if value >= 1 else "right",
        fontsize=7.5,
        color="#222222",
    )


def _scale(ax, limit: float) -> None:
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


def _panel(ax, legend_ax, rows: list[dict], title: str, limit: float) -> None:
    from matplotlib.patches import Patch

    cases: list[str] = []
    for r in rows:
        if r["group"] not in cases:
            cases.append(r["group"])
    peers = _peers(rows)
    colours = _colours(peers)
    ratio = {(r["group"], r["impl"]): r["ratio_to_ours"] for r in rows}
    y = 0.0
    centres = []
    for case in cases:
        present = [p for p in peers if (case, p) in ratio]
        top = y
        for peer in present:
            value = ratio[case, peer]
            reference = _is_reference(peer)
            ax.barh(
                y + BAR / 2,
                value - 1,
                left=1,
                height=BAR * 0.86,
                color=colours[peer],
                edgecolor="#333333",
                linewidth=0.3,
                hatch="///" if reference else None,
            )
            _value_label(ax, value, y + BAR / 2)
            y += BAR
        centres.append((top + y) / 2)
        y += GAP
        ax.axhline(y - GAP / 2, color="#dddddd", linewidth=0.6)
    ax.set_ylim(y - GAP / 2, -GAP / 2)
    ax.set_yticks(centres, cases, fontsize=8.5)
    ax.tick_params(axis="y", length=0)
    _scale(ax, limit)
    # The title and the legend have an axes of their own above the panel, so
    # the legend never covers a bar.
    legend_ax.axis("off")
    legend_ax.set_title(title, fontsize=10.5, loc="left", fontweight="bold")
    handles = [
        Patch(facecolor=colours[p], edgecolor="#333333", linewidth=0.3, hatch="///" if _is_reference(p) else None)
        for p in peers
    ]
    legend_ax.legend(
        handles,
        peers,
        loc="upper left",
        ncol=LEGEND_COLUMNS,
        fontsize=8.5,
        frameon=False,
        borderaxespad=0,
        handlelength=1.6,
        columnspacing=1.5,
    )


def _subtitle(rows: list[dict], environment: dict) -> str:
    rounds = max((r.get("rounds", 0) for r in rows), default=0)
    median = f"Median of {rounds} interleaved rounds" if rounds else "Per operation"
    return f"{median}; Python {environment.get('python', '?')}, {environment.get('processor', '?')}"


def bar_chart(rows: list[dict], environment: dict, path: Path) -> None:
    """Every charted case of `rows`, a panel per module (modules with many
    cases over several panels), on one shared log scale centred at 1: each
    peer's time over quartz_kit's, per case; bars right of 1 are cases
    quartz_kit wins."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    compared = charted(rows)
    panels: list[tuple[str, list[dict]]] = []
    for module in dict.fromkeys(r["module"] for r in compared):
        mine = [r for r in compared if r["module"] == module]
        cases = list(dict.fromkeys(r["group"] for r in mine))
        parts = [cases[i : i + PANEL_CASES] for i in range(0, len(cases), PANEL_CASES)]
        for n, part in enumerate(parts, 1):
            title = f"quartz_kit.{module}" + (f" ({n} of {len(parts)})" if len(parts) > 1 else "")
            panels.append((title, [r for r in mine if r["group"] in part]))
    if not panels:
        return
    limit = _limit(compared)
    heights = []
    for _, mine in panels:
        legend_rows = -(-len(_peers(mine)) // LEGEND_COLUMNS)
        heights += [legend_rows * LEGEND_ROW + 0.12, len(mine) * BAR + len({r["group"] for r in mine}) * GAP]
    total = sum(heights) + 0.75 * len(panels) + 0.7  # tick labels, the figure's title
    fig, axes = plt.subplots(
        2 * len(panels),
        1,
        figsize=(WIDTH, total),
        layout="constrained",
        gridspec_kw={"height_ratios": heights},
        squeeze=False,
    )
    for i, (title, mine) in enumerate(panels):
        _panel(axes[2 * i + 1, 0], axes[2 * i, 0], mine, title, limit)
    fig.suptitle(
        "Peer time / quartz_kit time, log scale: > 1: quartz_kit faster, < 1: peer faster (shaded); "
        "hatched: a reference, not an alternative\n" + _subtitle(rows, environment),
        fontsize=9.5,
        x=0.01,
        ha="left",
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=DPI)
    plt.close(fig)


def headline_chart(rows: list[dict], environment: dict, path: Path) -> None:
    """The README's chart: the HEADLINE cases, one labelled bar per peer under
    a heading per case, blue where quartz_kit is faster and orange where the
    peer is. Cases missing from `rows` are skipped."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ratio = {(r["module"], r["group"], r["impl"]): r["ratio_to_ours"] for r in charted(rows)}
    labels: list[tuple[str, bool]] = []  # (text, is a heading)
    bars: list[tuple[int, float]] = []  # (row, ratio)
    for module, case, peers in HEADLINE:
        present = [p for p in peers if (module, case, p) in ratio]
        if not present:
            continue
        labels.append((f"{TYPE_OF.get(module, module)}: {case}", True))
        for peer in present:
            bars.append((len(labels), ratio[module, case, peer]))
            labels.append((f"vs {peer}", False))
    if not bars:
        return
    row = 0.19  # inches per row
    fig, ax = plt.subplots(figsize=(WIDTH, len(labels) * row + 1.3), layout="constrained")
    limit = _limit([{"ratio_to_ours": value} for _, value in bars])
    for y, value in bars:
        ax.barh(
            y, value - 1, left=1, height=0.78, color=WIN if value >= 1 else LOSE, edgecolor="#333333", linewidth=0.3
        )
        _value_label(ax, value, y)
    for y, (_, heading) in enumerate(labels):
        if heading and y:
            ax.axhline(y - 0.5, color="#dddddd", linewidth=0.6)
    ax.set_ylim(len(labels) - 0.5, -0.5)
    ax.set_yticks(range(len(labels)), [text for text, _ in labels], fontsize=8.5)
    for tick, (_, heading) in zip(ax.get_yticklabels(), labels):
        if heading:
            tick.set_fontweight("bold")
    ax.tick_params(axis="y", length=0)
    _scale(ax, limit)
    fig.suptitle(
        "Peer time / quartz_kit time, log scale. Blue, right of 1: quartz_kit is faster; "
        "orange, left of 1: the peer is.\n" + _subtitle(rows, environment) + ". Every case: docs/benchmarks.md",
        fontsize=9,
        x=0.01,
        ha="left",
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=DPI)
    plt.close(fig)


def write_charts(rows: list[dict], environment: dict, out: Path) -> list[Path]:
    """The headline chart and one chart per module into `out`; returns their paths."""
    written = [out / "bench-headline.png"]
    headline_chart(rows, environment, written[0])
    for module in dict.fromkeys(r["module"] for r in rows):
        path = out / f"bench-{module}.png"
        bar_chart([r for r in rows if r["module"] == module], environment, path)
        written.append(path)
    return [p for p in written if p.exists()]


def _number(text: str) -> float | None:
    text = text.strip().rstrip("x%").replace(",", "")
    return float(text) if text else None


def from_markdown(text: str) -> tuple[list[dict], dict]:
    """The rows and the machine of a published benchmarks.md (what
    markdown_table wrote), for redrawing the charts without the run's JSON."""
    rounds = re.search(r"timed in (\d+) interleaved rounds", text)
    cpu = re.search(r"^\| CPU \| (.*?) \(", text, re.M)
    python = re.search(r"^\| Python \| CPython (\S+?),", text, re.M)
    environment = {"processor": cpu.group(1) if cpu else "?", "python": python.group(1) if python else "?"}
    rows = []
    table = text.split("## All cases", 1)[1]
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 7 or cells[0] in ("module", "---") or set(cells[0]) <= {"-"}:
            continue
        module, group, impl, ns, best, spread, ratio = cells
        rows.append(
            {
                "module": module,
                "group": group,
                "impl": impl,
                "ns_per_op": float(ns),
                "best_ns_per_op": _number(best),
                "spread": None if _number(spread) is None else _number(spread) / 100,
                "rounds": int(rounds.group(1)) if rounds else 0,
                "ratio_to_ours": 1.0 if impl == OURS else _number(ratio),
            }
        )
    return rows, environment


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: python bench/chart.py RESULTS.json|benchmarks.md DIR", file=sys.stderr)
        return 2
    source, out = Path(argv[0]), Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    written = []
    if source.suffix == ".md":
        rows, environment = from_markdown(source.read_text())
    else:
        saved = json.loads(source.read_text())
        rows, environment = saved["results"], saved["environment"]
        (out / "benchmarks.md").write_text(markdown_table(rows, environment))
        written.append(out / "benchmarks.md")
    written += write_charts(rows, environment, out)
    print("wrote " + ", ".join(str(p) for p in written), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
