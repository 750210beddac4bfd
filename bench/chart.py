"""Benchmark results as a Markdown table and a PNG bar chart."""

from __future__ import annotations

from pathlib import Path

OURS = "quartz_kit"


def markdown_table(rows: list[dict], environment: dict) -> str:
    lines = [
        f"Measured with Python {environment['python']} on {environment['system']} "
        f"({environment['processor']}); lower ns/op is faster, and a ratio above 1.00x means the "
        "peer takes longer than quartz_kit.",
        "",
        "| module | case | implementation | ns/op | peer / quartz_kit |",
        "|---|---|---|---:|---:|",
    ]
    for row in rows:
        ratio = row["ratio_to_ours"]
        shown = "" if ratio is None or row["impl"] == OURS else f"{ratio:.2f}x"
        lines.append(f"| {row['module']} | {row['group']} | {row['impl']} | {row['ns_per_op']:.1f} | {shown} |")
    return "\n".join(lines) + "\n"


def _panel(ax, rows: list[dict], module: str) -> None:
    cases: list[str] = []
    peers: list[str] = []
    for r in rows:
        if r["impl"] == OURS or r["ratio_to_ours"] is None:
            continue
        if r["group"] not in cases:
            cases.append(r["group"])
        if r["impl"] not in peers:
            peers.append(r["impl"])
    ratio = {(r["group"], r["impl"]): r["ratio_to_ours"] for r in rows if r["impl"] != OURS}
    height = 0.8 / max(1, len(peers))
    palette = ["#1565c0", "#ef6c00", "#2e7d32", "#6a1b9a", "#00838f", "#9e9d24", "#5d4037"]
    for j, peer in enumerate(peers):
        ys, xs = [], []
        for i, case in enumerate(cases):
            if (case, peer) in ratio:
                ys.append(i - 0.4 + height * (j + 0.5))
                xs.append(ratio[case, peer])
        ax.barh(ys, xs, height=height, color=palette[j % len(palette)], label=peer)
        for y, x in zip(ys, xs):
            ax.text(x, y, f" {x:.2f}", va="center", fontsize=5.5)
    ax.set_yticks(range(len(cases)), cases, fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.9)
    ax.set_title(f"quartz_kit.{module}", fontsize=9, loc="left")
    ax.legend(fontsize=6, loc="lower right")
    ax.tick_params(axis="x", labelsize=7)


def bar_chart(rows: list[dict], environment: dict, path: Path) -> None:
    """One panel per module: each peer's time over quartz_kit's, per case."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    modules: list[str] = []
    for r in rows:
        if r["module"] not in modules:
            modules.append(r["module"])
    counts = [len({r["group"] for r in rows if r["module"] == m and r["impl"] != OURS}) or 1 for m in modules]
    fig, axes = plt.subplots(
        len(modules), 1, figsize=(10, 1.2 + 0.42 * sum(counts)),
        gridspec_kw={"height_ratios": counts}, squeeze=False,
    )
    for ax, module in zip(axes[:, 0], modules):
        _panel(ax, [r for r in rows if r["module"] == module], module)
    axes[-1, 0].set_xlabel("peer time / quartz_kit time (log scale; right of 1 = quartz_kit faster)", fontsize=8)
    fig.suptitle(
        f"quartz_kit against its peers — Python {environment['python']}, {environment['machine']}",
        fontsize=10,
    )
    fig.tight_layout(rect=(0, 0, 1, 0.985))
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
