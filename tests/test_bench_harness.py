"""The benchmark harness runs cases side by side and reports ratios."""

import importlib.util
import json
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"


def load_harness():
    spec = importlib.util.spec_from_file_location("harness", BENCH / "harness.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules["harness"] = module  # dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


def test_side_by_side_run_reports_ratios(tmp_path):
    h = load_harness()
    calls = []

    def make(tag):
        def build():
            calls.append(tag)
            return lambda: sum(range(100))

        return build

    cases = [
        h.Case("sum", h.OURS, make("ours"), 100, module="demo"),
        h.Case("sum", "peer", make("peer"), 100, module="demo"),
        h.Case("peer only", "peer", make("lonely"), 1, module="demo"),
    ]
    rows = h.ratios(h.run(cases, min_time=0.001))
    assert calls == ["ours", "peer", "lonely"]  # each state is built once, in order
    by_impl = {(r["group"], r["impl"]): r for r in rows}
    ours, peer = by_impl["sum", h.OURS], by_impl["sum", "peer"]
    assert ours["ns_per_op"] > 0 and ours["ratio_to_ours"] == 1.0
    assert peer["ratio_to_ours"] == pytest.approx(peer["ns_per_op"] / ours["ns_per_op"], rel=0.01)
    assert by_impl["peer only", "peer"]["ratio_to_ours"] is None
    text = h.report(rows)
    assert "peer/ours" in text and "sum" in text

    out = tmp_path / "latest.json"
    h.save(rows, out)
    saved = json.loads(out.read_text())
    assert saved["results"] == rows and saved["environment"]["python"]


def test_case_modules_are_discovered():
    h = load_harness()
    cases = h.load_cases()
    assert all(case.module and case.ops > 0 for case in cases)
    for case in cases:  # every registered case names a known module file
        assert (BENCH / f"cases_{case.module}.py").exists()
