"""Run every benchmark of this folder, one after the other (`make bench`)."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).parent
failed = []
for script in sorted(here.glob("*.py")):
    if script.name == pathlib.Path(__file__).name:
        continue
    print(f"\n===== {script.name}", flush=True)
    if subprocess.call([sys.executable, str(script)]) != 0:
        failed.append(script.name)
if failed:
    sys.exit("failed: " + ", ".join(failed))
