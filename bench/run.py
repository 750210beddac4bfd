"""Run the benchmarks side by side: ``python bench/run.py [module ...]``.

Times quartz_kit and each peer in interleaved rounds and prints the median (and
best) nanoseconds per operation and each peer's median relative to
quartz_kit's; writes the rows and the machine's description to
bench/results/latest.json, and with ``--docs DIR`` a Markdown table and the PNG
charts (a headline chart and one per module) into DIR. ``--filter`` picks groups by a piece of their name, for a quick
targeted run: ``python bench/run.py recency_map --filter "get hit" --rounds 5``.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("modules", nargs="*", help="case modules to run (default: all)")
    parser.add_argument("--filter", metavar="TEXT", help="only the groups whose name contains TEXT")
    parser.add_argument("--rounds", type=int, default=7, help="measurements per implementation (default: 7)")
    parser.add_argument(
        "--min-time", type=float, default=0.02, help="seconds one measurement lasts at least (default: 0.02)"
    )
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "results" / "latest.json")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    parser.add_argument("--docs", type=Path, help="also write benchmarks.md and the charts into this folder")
    parser.add_argument(
        "--table-only",
        action="store_true",
        help="with --docs: write only the table, as benchmarks-<python version>.md (no charts)",
    )
    args = parser.parse_args(argv)
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")

    cases = harness.load_cases(args.modules, args.filter)
    if args.list:
        for case in cases:
            print(f"{case.module:12} {case.group:44} {case.impl}")
        return 0
    if not cases:
        print("no benchmark cases found", file=sys.stderr)
        return 1
    rows = harness.ratios(harness.run(cases, rounds=args.rounds, min_time=args.min_time))
    print(harness.report(rows))
    environment = harness.environment()
    harness.save(rows, args.out, environment)
    if args.docs:
        import chart

        args.docs.mkdir(parents=True, exist_ok=True)
        if args.table_only:
            table = args.docs / "benchmarks-{}.{}.md".format(*sys.version_info[:2])
            table.write_text(chart.markdown_table(rows, environment))
            print(f"wrote {table}", file=sys.stderr)
        else:
            (args.docs / "benchmarks.md").write_text(chart.markdown_table(rows, environment))
            charts = chart.write_charts(rows, environment, args.docs)
            print(f"wrote {args.docs / 'benchmarks.md'}, " + ", ".join(str(p) for p in charts), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
