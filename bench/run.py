"""Runs every bench_*.py script in this folder, one after another."""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
only = sys.argv[1:]
for script in sorted(here.glob("bench_*.py")):
    if only and script.stem.removeprefix("bench_") not in only:
        continue
    print(f"== {script.name}")
    runpy.run_path(str(script), run_name="__main__")
