"""Runs every bench/bench_*.py script in its own interpreter."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
failed = False
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.stem}", flush=True)
    failed |= subprocess.call([sys.executable, str(script)], cwd=here) != 0
sys.exit(1 if failed else 0)
