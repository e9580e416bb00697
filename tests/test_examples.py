"""The example scripts run and print what they promise."""
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run_example(name, tmp_path):
    # From elsewhere: the scripts find their data next to themselves.
    result = subprocess.run([sys.executable, str(EXAMPLES / name)], cwd=tmp_path, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_tour(tmp_path):
    out = run_example("tour.py", tmp_path)
    assert "['Ken', 'Grace', 'Barbara']" in out
    assert "{'Ada': 'core'," in out


def test_orders_report(tmp_path):
    out = run_example("orders.py", tmp_path)
    assert out.startswith("Sales report: 48 orders, 31 shipped\n")
    assert "  Bruno Costa      Portugal    5 orders    391.60\n" in out
    assert "  no shipped orders: Hanna Nowak\n" in out
    assert "  revenue                 1483.10\n" in out


def test_dask_partitions_on_the_multiprocessing_scheduler(tmp_path):
    pytest.importorskip("dask.bag", reason="dask comes with the test extras (not in the sanitizer venv)")
    out = run_example("dask_partitions.py", tmp_path)
    assert "4 partitions, 31 shipped orders\n" in out
    # The months add up to the single-process report's revenue.
    assert "  2026-09     274.00\n  2026-10     352.40\n  2026-11     856.70\n" in out
    assert "  2026-11  Hand grinder            406.00\n" in out
