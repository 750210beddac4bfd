"""A small side-by-side benchmark harness.

Each ``bench/cases_*.py`` module exposes ``cases()``, yielding :class:`Case`
objects. Cases that share a ``group`` measure the same operation; the harness
times every implementation of a group in one run and reports nanoseconds per
operation and each peer's time relative to quartz_kit's (a ratio above 1.0
means quartz_kit is faster).
"""

from __future__ import annotations

import gc
import importlib
import json
import platform
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable

OURS = "quartz_kit"


@dataclass
class Case:
    group: str  # the operation measured, e.g. "get hit (int keys, 1,000)"
    impl: str  # "quartz_kit" or the peer's name
    make: Callable[[], Callable[[], object]]  # builds the state; returns a function doing `ops` operations
    ops: int  # operations per call of the returned function
    module: str = field(default="")  # filled in by the harness


@dataclass
class Result:
    module: str
    group: str
    impl: str
    ns_per_op: float


def load_cases(names: Iterable[str] | None = None) -> list[Case]:
    here = Path(__file__).resolve().parent
    if str(here) not in sys.path:
        sys.path.insert(0, str(here))
    wanted = set(names or ())
    cases: list[Case] = []
    for path in sorted(here.glob("cases_*.py")):
        module = path.stem[len("cases_"):]
        if wanted and module not in wanted:
            continue
        try:
            mod = importlib.import_module(path.stem)
        except ImportError as exc:  # a missing peer should not hide the others
            print(f"skipping {path.name}: {exc}", file=sys.stderr)
            continue
        for case in mod.cases():
            case.module = module
            cases.append(case)
    return cases


def time_case(case: Case, min_time: float = 0.2, repeat: int = 5) -> float:
    fn = case.make()
    fn()  # warm up
    loops = 1
    while True:  # grow the loop count until one measurement takes min_time / repeat
        t0 = time.perf_counter_ns()
        for _ in range(loops):
            fn()
        elapsed = time.perf_counter_ns() - t0
        if elapsed >= min_time * 1e9 / repeat or loops >= 1 << 20:
            break
        loops *= 2
    best = elapsed
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat - 1):
            t0 = time.perf_counter_ns()
            for _ in range(loops):
                fn()
            best = min(best, time.perf_counter_ns() - t0)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best / (loops * case.ops)


def run(cases: list[Case], min_time: float = 0.2) -> list[Result]:
    results = []
    for case in cases:
        ns = time_case(case, min_time=min_time)
        results.append(Result(case.module, case.group, case.impl, ns))
        print(f"  {case.module:12} {case.group:44} {case.impl:22} {ns:10.1f} ns/op", file=sys.stderr)
    return results


def ratios(results: list[Result]) -> list[dict]:
    """One row per (module, group, peer): the peer's time over quartz_kit's."""
    ours = {(r.module, r.group): r.ns_per_op for r in results if r.impl == OURS}
    rows = []
    for r in results:
        base = ours.get((r.module, r.group))
        rows.append({
            "module": r.module,
            "group": r.group,
            "impl": r.impl,
            "ns_per_op": round(r.ns_per_op, 2),
            "ratio_to_ours": round(r.ns_per_op / base, 3) if base else None,
        })
    return rows


def report(rows: list[dict]) -> str:
    lines = [f"{'module':12} {'case':44} {'implementation':22} {'ns/op':>10} {'peer/ours':>10}"]
    for row in rows:
        ratio = "" if row["ratio_to_ours"] is None or row["impl"] == OURS else f"{row['ratio_to_ours']:.2f}x"
        lines.append(f"{row['module']:12} {row['group']:44} {row['impl']:22} {row['ns_per_op']:10.1f} {ratio:>10}")
    return "\n".join(lines)


def environment() -> dict:
    import quartz_kit  # noqa: F401  (records which build was measured)

    return {
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "machine": platform.machine(),
        "processor": platform.processor() or platform.machine(),
        "system": platform.platform(),
    }


def save(rows: list[dict], path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"environment": environment(), "results": rows}, indent=1))
