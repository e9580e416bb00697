"""Runs every bench/bench_*.py script in its own interpreter, then lists
every row over its target, by script. Crashes fail the run; misses do not."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
over, crashed = {}, []
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.stem}", flush=True)
    with subprocess.Popen([sys.executable, str(script)], cwd=here, stdout=subprocess.PIPE, text=True) as run:
        for line in run.stdout:
            print(line, end="", flush=True)
            if line.rstrip().endswith(" OVER"):
                over.setdefault(script.stem, []).append(line.rstrip())
    if run.returncode == 1:
        over.setdefault(script.stem, [])
    elif run.returncode != 0:
        crashed.append(script.stem)

print("\nrows over target:" + ("" if over else " none"))
for stem, rows in over.items():
    print(f"  {stem}")
    for row in rows or ["(a check over its target; see its output above)"]:
        print(f"    {row}")
if crashed:
    print(f"crashed: {', '.join(crashed)}")
sys.exit(1 if crashed else 0)
