"""A side-by-side benchmark harness.

Each ``bench/cases_*.py`` module exposes ``cases()``, yielding :class:`Case`
objects. Cases that share a ``group`` measure the same operation with different
implementations. The harness builds the state of every implementation of a
group once, then times them in interleaved rounds: each round measures every
implementation once, starting one place further along each time, so that a
change in machine load (other processes, clock speed) falls on all of them
alike rather than on whichever ran last. It reports the median over the rounds
(and the best) in nanoseconds per operation, and each peer's median relative to
quartz_kit's: a ratio above 1.0 means quartz_kit is faster.
"""

from __future__ import annotations

import gc
import importlib
import importlib.metadata
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import sysconfig
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path

OURS = "quartz_kit"
HERE = Path(__file__).resolve().parent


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
    ns_per_op: float  # median over the rounds
    best_ns_per_op: float
    samples: list[float]  # ns per operation, one per round


def load_cases(names: Iterable[str] | None = None, group_filter: str | None = None) -> list[Case]:
    """The cases of the named case modules (all when none are named) whose group
    contains `group_filter`."""
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    wanted = set(names or ())
    cases: list[Case] = []
    for path in sorted(HERE.glob("cases_*.py")):
        module = path.stem[len("cases_") :]
        if wanted and module not in wanted:
            continue
        try:
            mod = importlib.import_module(path.stem)
        except ImportError as exc:  # a missing peer should not hide the others
            print(f"skipping {path.name}: {exc}", file=sys.stderr)
            continue
        for case in mod.cases():
            if group_filter and group_filter not in case.group:
                continue
            case.module = module
            cases.append(case)
    return cases


def groups(cases: list[Case]) -> list[list[Case]]:
    """The cases grouped by (module, group), in the order first seen."""
    grouped: dict[tuple[str, str], list[Case]] = {}
    for case in cases:
        grouped.setdefault((case.module, case.group), []).append(case)
    return list(grouped.values())


def _timed(fn: Callable[[], object], loops: int) -> int:
    """Nanoseconds for `loops` calls, with the cyclic collector paused (its
    passes would land on whichever implementation happened to be running)."""
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter_ns()
        for _ in range(loops):
            fn()
        return time.perf_counter_ns() - t0
    finally:
        if gc_was_enabled:
            gc.enable()


def calibrate(fn: Callable[[], object], min_time: float) -> int:
    """The loop count (a power of two) that makes one measurement last at
    least `min_time` seconds."""
    loops = 1
    while loops < 1 << 20 and _timed(fn, loops) < min_time * 1e9:
        loops *= 2
    return loops


def run_group(cases: list[Case], rounds: int = 7, min_time: float = 0.02) -> list[Result]:
    fns = [case.make() for case in cases]  # every state built once, in order
    loops = []
    for fn in fns:
        fn()  # warm up
        loops.append(calibrate(fn, min_time))
    samples: list[list[float]] = [[] for _ in cases]
    for r in range(rounds):
        for k in range(len(cases)):
            i = (r + k) % len(cases)
            samples[i].append(_timed(fns[i], loops[i]) / (loops[i] * cases[i].ops))
    del fns
    gc.collect()  # the next group starts without this one's garbage
    return [
        Result(case.module, case.group, case.impl, statistics.median(s), min(s), s) for case, s in zip(cases, samples)
    ]


def run(cases: list[Case], rounds: int = 7, min_time: float = 0.02) -> list[Result]:
    results = []
    for group in groups(cases):
        for r in run_group(group, rounds=rounds, min_time=min_time):
            results.append(r)
            print(
                f"  {r.module:12} {r.group:44} {r.impl:22} {r.ns_per_op:10.1f} ns/op  (best {r.best_ns_per_op:.1f})",
                file=sys.stderr,
            )
    return results


def spread(samples: list[float]) -> float:
    """Half the interquartile range over the median: the noise of a figure."""
    if len(samples) < 2:
        return 0.0
    q1, _, q3 = statistics.quantiles(samples, n=4, method="inclusive")
    return (q3 - q1) / 2 / statistics.median(samples)


def ratios(results: list[Result]) -> list[dict]:
    """One row per (module, group, implementation), with the implementation's
    median over quartz_kit's (None where quartz_kit has no case)."""
    ours = {(r.module, r.group): r.ns_per_op for r in results if r.impl == OURS}
    rows = []
    for r in results:
        base = ours.get((r.module, r.group))
        rows.append(
            {
                "module": r.module,
                "group": r.group,
                "impl": r.impl,
                "ns_per_op": round(r.ns_per_op, 2),
                "best_ns_per_op": round(r.best_ns_per_op, 2),
                "spread": round(spread(r.samples), 4),
                "rounds": len(r.samples),
                "ratio_to_ours": round(r.ns_per_op / base, 3) if base else None,
            }
        )
    return rows


def report(rows: list[dict]) -> str:
    lines = [
        f"{'module':12} {'case':44} {'implementation':22} {'ns/op':>10} {'best':>10} {'spread':>7} {'peer/ours':>10}"
    ]
    for row in rows:
        ratio = "" if row["ratio_to_ours"] is None or row["impl"] == OURS else f"{row['ratio_to_ours']:.2f}x"
        lines.append(
            f"{row['module']:12} {row['group']:44} {row['impl']:22} {row['ns_per_op']:10.1f} "
            f"{row['best_ns_per_op']:10.1f} {row['spread']:7.1%} {ratio:>10}"
        )
    return "\n".join(lines)


# --- the machine and the software measured ------------------------------------


def _cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    if sys.platform == "darwin":
        return _command("sysctl", "-n", "machdep.cpu.brand_string") or platform.processor()
    return platform.processor() or platform.machine()


def _command(*argv: str) -> str:
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=10, check=True).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def cpu_caches() -> dict[str, str]:
    """Per-core data and unified caches of the first CPU, e.g. {"L1d": "32K"}."""
    caches: dict[str, str] = {}
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            level, kind, size = ((index / name).read_text().strip() for name in ("level", "type", "size"))
        except OSError:
            continue
        if kind != "Instruction":
            caches[f"L{level}{'d' if kind == 'Data' else ''}"] = size
    if not caches and sys.platform == "darwin":
        for name, key in (("L1d", "hw.l1dcachesize"), ("L2", "hw.l2cachesize"), ("L3", "hw.l3cachesize")):
            value = _command("sysctl", "-n", key)
            if value.isdigit() and int(value):
                caches[name] = f"{int(value) // 1024}K"
    return caches


def _python_build() -> str:
    config = sysconfig.get_config_var("CONFIG_ARGS") or ""
    flags = [
        flag
        for flag in (
            "--enable-optimizations",
            "--with-lto",
            "--disable-gil",
            "--with-pydebug",
            "--enable-experimental-jit",
        )
        if flag in config
    ]
    return (
        f"{platform.python_implementation()} {sys.version.split()[0]}, {platform.python_compiler()}, "
        f"built {' '.join(platform.python_build()[1].split())}, " + (" ".join(flags) or "no PGO/LTO")
    )


def peer_distributions() -> list[str]:
    """The packages of the `bench` extra: the peers (and the tools)."""
    try:
        requires = importlib.metadata.requires("quartz_kit") or []
        names = [r for r in requires if re.search(r"extra\s*==\s*['\"]bench['\"]", r)]
    except importlib.metadata.PackageNotFoundError:  # measured from a build tree
        import tomllib

        names = tomllib.loads((HERE.parent / "pyproject.toml").read_text())["project"]["optional-dependencies"]["bench"]
    return [re.match(r"[A-Za-z0-9._-]+", name).group(0) for name in names]  # type: ignore[union-attr]


def versions() -> dict[str, str]:
    import quartz_kit

    found = {OURS: quartz_kit.__version__}
    for name in peer_distributions():
        try:
            found[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            found[name] = "not installed"
    return found


def environment() -> dict:
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return {
        "python": sys.version.split()[0],
        "python_build": _python_build(),
        "implementation": platform.python_implementation(),
        "machine": platform.machine(),
        "processor": _cpu_model(),
        "cpus": os.cpu_count(),
        "cpus_usable": usable,
        "caches": cpu_caches(),
        "system": platform.platform(),
        "versions": versions(),
        "commit": _commit(),
    }


def _commit() -> str:
    """The source commit measured, marked when the tree had changes on top."""
    commit = _command("git", "-C", str(HERE.parent), "rev-parse", "--short", "HEAD")
    if commit and _command("git", "-C", str(HERE.parent), "status", "--porcelain", "--untracked-files=no"):
        commit += " with uncommitted changes"
    return commit


def save(rows: list[dict], path: Path, env: dict | None = None) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"environment": env or environment(), "results": rows}, indent=1))
