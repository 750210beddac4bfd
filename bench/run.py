"""Run the benchmarks side by side: ``python bench/run.py [module ...]``.

Prints nanoseconds per operation for quartz_kit and each peer, and the peer's
time relative to quartz_kit's; writes the rows to bench/results/latest.json,
and with ``--docs DIR`` a Markdown table and a PNG bar chart into DIR.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("modules", nargs="*", help="case modules to run (default: all)")
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per case measurement")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "results" / "latest.json")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    parser.add_argument("--docs", type=Path, help="also write benchmarks.md and bench.png into this folder")
    args = parser.parse_args(argv)

    cases = harness.load_cases(args.modules)
    if args.list:
        for case in cases:
            print(f"{case.module:12} {case.group:44} {case.impl}")
        return 0
    if not cases:
        print("no benchmark cases found", file=sys.stderr)
        return 1
    rows = harness.ratios(harness.run(cases, min_time=args.min_time))
    print(harness.report(rows))
    harness.save(rows, args.out)
    if args.docs:
        import chart

        environment = harness.environment()
        (args.docs / "benchmarks.md").parent.mkdir(parents=True, exist_ok=True)
        (args.docs / "benchmarks.md").write_text(chart.markdown_table(rows, environment))
        chart.bar_chart(rows, environment, args.docs / "bench.png")
        print(f"wrote {args.docs / 'benchmarks.md'} and {args.docs / 'bench.png'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
