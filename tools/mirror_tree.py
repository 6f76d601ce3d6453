"""Copy the package tree of src/ (package files, data, static assets) into another folder,
without sources, build products or caches, so that a separately built set of extension
modules can be imported from there.  Files that are gone from the source are removed from
the copy; modules built in the copy (*.so) are kept."""
import filecmp
import os
import shutil
import sys

SKIP_SUFFIXES = (".so", ".cpp", ".h", ".cmake", ".pyc")


def wanted(name):
    return not name.endswith(SKIP_SUFFIXES)


def mirror(source, target):
    for folder, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        rel = os.path.relpath(folder, source)
        out = os.path.join(target, rel)
        os.makedirs(out, exist_ok=True)
        for name in filter(wanted, files):
            src, dst = os.path.join(folder, name), os.path.join(out, name)
            if not os.path.exists(dst) or not filecmp.cmp(src, dst, shallow=False):
                shutil.copy2(src, dst)
    for folder, dirs, files in os.walk(target, topdown=False):
        rel = os.path.relpath(folder, target)
        for name in filter(wanted, files):
            if not os.path.exists(os.path.join(source, rel, name)):
                os.remove(os.path.join(folder, name))
        if folder != target and not os.listdir(folder):
            os.rmdir(folder)


if __name__ == "__main__":
    mirror(sys.argv[1], sys.argv[2])
