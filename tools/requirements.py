"""Print the requirements of pyproject.toml (dependencies and the named extras), one a line."""
import argparse
import pathlib
import sys

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("--extras", default="", help="comma-separated optional-dependency groups")
parser.add_argument("--build", action="store_true", help="also print the build-system requirements")
parser.add_argument("--no-base", action="store_true", help="leave out the package's own dependencies")
args = parser.parse_args()

project = tomllib.loads((pathlib.Path(__file__).parent.parent / "pyproject.toml").read_text())
reqs = [] if args.no_base else list(project["project"]["dependencies"])
for extra in filter(None, args.extras.split(",")):
    reqs += project["project"]["optional-dependencies"][extra]
if args.build:
    reqs += project["build-system"]["requires"] + ["cmake>=3.18", "ninja"]
sys.stdout.write("\n".join(reqs) + "\n")
