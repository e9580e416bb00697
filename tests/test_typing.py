"""The installed type stubs, checked as a user's project would meet them.

Everything runs from a scratch directory outside the source tree, so the
checkers can only find the stubs that were installed with the package.
"""
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="the type checkers come with the test extras (not in the sanitizer venv)")
pytest.importorskip("basedpyright", reason="the type checkers come with the test extras (not in the sanitizer venv)")

ROOT = Path(__file__).resolve().parent.parent
CHECKED = sorted((ROOT / "examples").glob("*.py")) + [ROOT / "tests" / "typecheck" / "chains.py"]
WRONG = ROOT / "tests" / "typecheck" / "wrong.py"
FILES = CHECKED + [WRONG]


def run(args, cwd):
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    where = tmp_path_factory.mktemp("typing")
    for path in FILES:
        shutil.copy(path, where / path.name)
    (where / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict"}))
    return where


def lines_marked_wrong():
    return {n for n, line in enumerate(WRONG.read_text().splitlines(), 1) if "  # wrong:" in line}


def mypy_reports(scratch):
    result = run(["-m", "mypy", "--strict", "--cache-dir", str(scratch / ".mypy_cache"),
                  *(path.name for path in FILES)], scratch)
    found = re.findall(r"^([\w.]+\.py):(\d+): error:", result.stdout, re.MULTILINE)
    assert found or result.returncode == 0, result.stdout + result.stderr
    return {(name, int(line)) for name, line in found}, result.stdout


def basedpyright_reports(scratch):
    result = run(["-m", "basedpyright", "--pythonpath", sys.executable, "--outputjson",
                  *(path.name for path in FILES)], scratch)
    report = json.loads(result.stdout)
    found = {(Path(d["file"]).name, d["range"]["start"]["line"] + 1)
             for d in report["generalDiagnostics"] if d["severity"] in ("error", "warning")}
    return found, result.stdout


def test_stubtest_finds_nothing_to_report(scratch):
    result = run(["-m", "mypy.stubtest", "vexo"], scratch)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("checker", [mypy_reports, basedpyright_reports], ids=["mypy", "basedpyright"])
def test_checker_accepts_the_examples_and_rejects_every_wrong_use(scratch, checker):
    reports, output = checker(scratch)
    expected = {(WRONG.name, line) for line in lines_marked_wrong()}
    assert reports == expected, output
