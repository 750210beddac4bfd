"""The benchmark harness: interleaved rounds, medians, the machine record, the
report of losing cases, and the chart."""

import importlib.util
import json
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"


def load(name):
    spec = importlib.util.spec_from_file_location(name, BENCH / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def h():
    return load("harness")


@pytest.fixture
def clock(h, monkeypatch):
    """A fake perf_counter_ns that only the scripted cases advance: each call
    of a case's function takes the next duration of its script."""
    now = [0]
    monkeypatch.setattr(h.time, "perf_counter_ns", lambda: now[0])
    log = []

    def case(group, impl, durations, ops=1, module="demo"):
        script = iter(durations)

        def build():
            log.append(("build", impl))

            def call():
                log.append(impl)
                now[0] += next(script)

            return call

        return h.Case(group, impl, build, ops, module=module)

    return case, log


def test_rounds_interleave_every_implementation_and_report_medians(h, clock):
    case, log = clock
    # warm-up and calibration take one call each (min_time=0), then one call per round
    cases = [
        case("sum", h.OURS, [0, 0, 40, 10, 1000]),
        case("sum", "peer", [0, 0, 20, 30, 25], ops=2),
        case("sum", "third", [0, 0, 5, 5, 5]),
    ]
    results = h.run_group(cases, rounds=3, min_time=0)
    assert log[:3] == [("build", h.OURS), ("build", "peer"), ("build", "third")]  # each state built once
    assert log[3:9] == [h.OURS, h.OURS, "peer", "peer", "third", "third"]
    # each round times each implementation once, starting one further along
    assert log[9:] == [h.OURS, "peer", "third", "peer", "third", h.OURS, "third", h.OURS, "peer"]
    ours, peer, third = results
    assert (ours.ns_per_op, ours.best_ns_per_op, ours.samples) == (40, 10, [40, 10, 1000])  # an outlier is ignored
    assert (peer.ns_per_op, peer.best_ns_per_op) == (12.5, 10)  # per operation
    rows = h.ratios(results)
    assert [r["ratio_to_ours"] for r in rows] == [1.0, round(12.5 / 40, 3), 0.125]
    assert all(r["rounds"] == 3 for r in rows)
    assert [r["impl"] for r in load("chart").losing(rows)] == ["third", "peer"]  # the largest loss first


def test_groups_run_in_order_and_a_peer_alone_has_no_ratio(h, clock):
    case, _ = clock
    cases = [
        case("a", h.OURS, [1] * 4),
        case("b", "lonely", [1] * 4),
        case("a", "peer", [2] * 4),
    ]
    rows = h.ratios(h.run(cases, rounds=2, min_time=0))
    assert [(r["group"], r["impl"]) for r in rows] == [("a", h.OURS), ("a", "peer"), ("b", "lonely")]
    assert [r["ratio_to_ours"] for r in rows] == [1.0, 2.0, None]
    text = h.report(rows)
    assert "peer/ours" in text and "2.00x" in text


def test_loop_count_grows_until_a_measurement_lasts_min_time(h, clock):
    case, _ = clock
    fn = case("g", h.OURS, [100] * 100).make()
    assert h.calibrate(fn, min_time=1e-6) == 16  # 16 calls x 100 ns reach 1,000 ns


@pytest.mark.parametrize("samples, expected", [([10.0], 0.0), ([10.0, 10.0, 10.0], 0.0), ([8, 9, 10, 11, 12], 0.1)])
def test_spread(h, samples, expected):
    assert h.spread(samples) == pytest.approx(expected)


def test_environment_records_machine_and_versions(h, tmp_path):
    env = h.environment()
    assert env["python"] == sys.version.split()[0] and env["python_build"].startswith("CPython")
    assert env["processor"] and env["cpus"] >= 1 and 1 <= env["cpus_usable"] <= env["cpus"]
    if Path("/sys/devices/system/cpu/cpu0/cache").is_dir():
        assert {"L1d", "L2"} <= set(env["caches"])
    versions = env["versions"]
    assert versions["quartz_kit"] and {"lru-dict", "cachetools", "cachebox", "frozendict", "immutables"} <= set(
        versions
    )

    rows = [{"module": "m", "group": "g", "impl": h.OURS, "ns_per_op": 1.0, "ratio_to_ours": 1.0}]
    out = tmp_path / "latest.json"
    h.save(rows, out, env)
    assert json.loads(out.read_text()) == {"environment": env, "results": rows}


def test_case_modules_are_discovered_and_filtered(h):
    cases = h.load_cases(["plain_fifo", "text_scanner"])
    assert cases and {c.module for c in cases} == {"plain_fifo", "text_scanner"}
    assert all(c.ops > 0 and (BENCH / f"cases_{c.module}.py").exists() for c in cases)
    wanted = cases[0].group
    picked = h.load_cases(["plain_fifo", "text_scanner"], group_filter=wanted[:6])
    assert picked and all(wanted[:6] in c.group for c in picked) and len(picked) < len(cases)


def test_command_line_lists_filtered_cases(capsys):
    run = load("run")
    assert run.main(["plain_fifo", "--filter", "put+get", "--list"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines and all("put+get" in line for line in lines)
    with pytest.raises(SystemExit):
        run.main(["--rounds", "0"])


# --- the Markdown table and the chart ------------------------------------------

ROWS = [
    {
        "module": "m",
        "group": "win",
        "impl": "quartz_kit",
        "ns_per_op": 10.0,
        "best_ns_per_op": 9.0,
        "spread": 0.01,
        "rounds": 5,
        "ratio_to_ours": 1.0,
    },
    {
        "module": "m",
        "group": "win",
        "impl": "peer",
        "ns_per_op": 30.0,
        "best_ns_per_op": 29.0,
        "spread": 0.02,
        "rounds": 5,
        "ratio_to_ours": 3.0,
    },
    {
        "module": "m",
        "group": "lose",
        "impl": "quartz_kit",
        "ns_per_op": 10.0,
        "best_ns_per_op": 9.0,
        "spread": 0.01,
        "rounds": 5,
        "ratio_to_ours": 1.0,
    },
    {
        "module": "m",
        "group": "lose",
        "impl": "peer",
        "ns_per_op": 8.0,
        "best_ns_per_op": 7.5,
        "spread": 0.01,
        "rounds": 5,
        "ratio_to_ours": 0.8,
    },
    {
        "module": "n",
        "group": "other",
        "impl": "lonely",
        "ns_per_op": 5.0,
        "best_ns_per_op": 5.0,
        "spread": 0.0,
        "rounds": 5,
        "ratio_to_ours": None,
    },
]
ENV = {
    "python": "3.12.1",
    "python_build": "CPython 3.12.1, GCC",
    "processor": "Some CPU",
    "cpus": 4,
    "cpus_usable": 2,
    "caches": {"L1d": "32K", "L2": "1024K"},
    "system": "Linux",
    "versions": {"quartz_kit": "0.1.0", "peer": "1.0"},
    "commit": "abc1234",
}


def test_markdown_lists_the_machine_and_every_losing_case():
    chart = load("chart")
    text = chart.markdown_table(ROWS, ENV)
    assert "| CPU | Some CPU (4 logical CPUs, 2 usable by the run) |" in text
    assert "| caches | L1d 32K, L2 1024K |" in text and "quartz_kit 0.1.0, peer 1.0" in text
    slower = text.split("## Where quartz_kit is slower")[1].split("## All cases")[0]
    assert "| m | lose | peer | 8.0 | 10.0 | 0.80x |" in slower and "win" not in slower
    assert "| m | win | peer | 30.0 | 29.0 | 2.0% | 3.00x |" in text
    everywhere = chart.markdown_table([r for r in ROWS if r["group"] != "lose"], ENV)
    assert "Nowhere" in everywhere


def test_panel_colours_are_fixed_by_name_and_distinct():
    chart = load("chart")
    peers = ["lru-dict", "immutables.Map", "a new peer", "another", "cachetools"]  # the first two share a colour
    colours = chart._colours(peers)
    assert len(set(colours.values())) == len(peers)
    assert colours["cachetools"] == chart.COLOURS["cachetools"]
    assert chart.COLOURS["lru-dict"] in (colours["lru-dict"], colours["immutables.Map"])
    assert chart._colours(list(reversed(peers))) == colours  # not the order of appearance


def test_chart_is_written(tmp_path):
    pytest.importorskip("matplotlib")
    chart = load("chart")
    out = tmp_path / "bench.png"
    chart.bar_chart(ROWS, ENV, out)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert chart._ticks(3.0) == [0.5, 0.8, 1, 1.25, 2] and chart._ticks(30.0)[0] == 0.05


def test_published_table_reads_back_as_the_rows():
    chart = load("chart")
    rows, env = chart.from_markdown(chart.markdown_table(ROWS, ENV))
    expected = [{**r, "ratio_to_ours": r["ratio_to_ours"] or None} for r in ROWS]
    assert [(r["module"], r["group"], r["impl"], r["ns_per_op"], r["ratio_to_ours"]) for r in rows] == [
        (r["module"], r["group"], r["impl"], r["ns_per_op"], r["ratio_to_ours"]) for r in expected
    ]
    assert rows[1]["spread"] == pytest.approx(0.02) and rows[0]["rounds"] == 5
    assert env == {"processor": "Some CPU", "python": "3.12.1"}


def test_charts_leave_out_what_no_user_compares_and_name_references():
    chart = load("chart")
    rows = [
        {
            "module": "scanner",
            "group": "line and column of an index, 20,000 lines",
            "impl": "str.count / str.rfind",
            "ratio_to_ours": 1248.7,
        },
        {
            "module": "text_scanner",
            "group": "construct, 10 chars",
            "impl": "array('I', utf-32 copy)",
            "ratio_to_ours": 6.57,
        },
        {"module": "scanner", "group": "skip", "impl": "peek/tick loop", "ratio_to_ours": 42.0},
    ]
    assert [(r["group"], r["impl"]) for r in chart.charted(rows)] == [
        ("construct, 10 chars", "reference: array('I') UTF-32 copy (not an alternative)"),
        ("skip", "peek/tick loop"),
    ]


def test_headline_and_module_charts_are_written(tmp_path):
    pytest.importorskip("matplotlib")
    chart = load("chart")
    case = chart.HEADLINE[0]
    rows = [
        *ROWS,
        {"module": case[0], "group": case[1], "impl": case[2][0], "ns_per_op": 1.0, "rounds": 5, "ratio_to_ours": 0.5},
    ]
    written = chart.write_charts(rows, ENV, tmp_path)
    assert [p.name for p in written] == ["bench-headline.png", "bench-m.png", f"bench-{case[0]}.png"]
    assert all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for p in written)
