"""Runs every bench/bench_*.py script in its own interpreter and lists the
scripts with a row over its target. Crashes fail the run; misses do not."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
over, crashed = [], []
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.stem}", flush=True)
    code = subprocess.call([sys.executable, str(script)], cwd=here)
    if code == 1:
        over.append(script.stem)
    elif code != 0:
        crashed.append(script.stem)
print(f"\nrows over target in: {', '.join(over) or 'none'}")
sys.exit(1 if crashed else 0)
