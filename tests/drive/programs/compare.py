#!/usr/bin/env python3
"""compare.py A B [--modes] [--times=ns|s|none]: the two trees hold the same names, kinds, sizes and bytes
(and, when asked, the same permission bits and modification times of files). Prints each difference and
exits 1 when there is one."""
import os
import stat
import sys


def walk(root):
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            entries[os.path.relpath(path, root)] = os.lstat(path)
    return entries


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def main():
    a, b = sys.argv[1], sys.argv[2]
    modes = "--modes" in sys.argv
    times = next((arg.split("=", 1)[1] for arg in sys.argv if arg.startswith("--times=")), "none")
    left, right = walk(a), walk(b)
    problems = []
    for rel in sorted(set(left) | set(right)):
        if rel not in right:
            problems.append(f"only in {a}: {rel}")
            continue
        if rel not in left:
            problems.append(f"only in {b}: {rel}")
            continue
        x, y = left[rel], right[rel]
        if stat.S_IFMT(x.st_mode) != stat.S_IFMT(y.st_mode):
            problems.append(f"kind differs: {rel}")
            continue
        if stat.S_ISDIR(x.st_mode):
            continue
        if x.st_size != y.st_size:
            problems.append(f"size differs: {rel} {x.st_size} {y.st_size}")
        elif not same_bytes(os.path.join(a, rel), os.path.join(b, rel)):
            problems.append(f"contents differ: {rel}")
        if modes and stat.S_IMODE(x.st_mode) != stat.S_IMODE(y.st_mode):
            problems.append(f"mode differs: {rel} {oct(stat.S_IMODE(x.st_mode))} {oct(stat.S_IMODE(y.st_mode))}")
        if times == "ns" and x.st_mtime_ns != y.st_mtime_ns:
            problems.append(f"mtime differs: {rel} {x.st_mtime_ns} {y.st_mtime_ns}")
        if times == "s" and int(x.st_mtime) != int(y.st_mtime):
            problems.append(f"mtime differs: {rel} {int(x.st_mtime)} {int(y.st_mtime)}")
    for line in problems[:30]:
        print(line)
    if len(problems) > 30:
        print(f"... and {len(problems) - 30} more")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
