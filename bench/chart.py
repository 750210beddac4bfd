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


def bar_chart(rows: list[dict], environment: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    peers = [r for r in rows if r["impl"] != OURS and r["ratio_to_ours"] is not None]
    labels = [f"{r['module']}: {r['group']} — {r['impl']}" for r in peers]
    values = [r["ratio_to_ours"] for r in peers]
    height = max(3.0, 0.28 * len(peers) + 1.5)
    fig, ax = plt.subplots(figsize=(11, height))
    colours = ["#2e7d32" if v >= 1.0 else "#c62828" for v in values]
    y = range(len(peers))
    ax.barh(list(y), values, color=colours)
    ax.set_yticks(list(y), labels, fontsize=7)
    ax.invert_yaxis()
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xscale("log")
    ax.set_xlabel("peer time / quartz_kit time (log scale; right of 1 = quartz_kit faster)")
    ax.set_title(
        f"quartz_kit against its peers — Python {environment['python']}, {environment['machine']}",
        fontsize=10,
    )
    for i, v in enumerate(values):
        ax.text(v, i, f" {v:.2f}x", va="center", fontsize=6)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
