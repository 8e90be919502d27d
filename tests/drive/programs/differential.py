#!/usr/bin/env python3
"""differential.py SEED STEPS DRIVE_DIR LOCAL_DIR STATE_FILE: the same seeded sequence of file operations
(create, write, truncate, rename, chmod, utimens, write through a shared mapping, unlink, mkdir) on a folder
of the drive and on a local folder, the two compared (names, kinds, sizes, bytes, modes, and the times that
were set, to the nanosecond) after every step. STATE_FILE keeps which files' times were set, so that a later
run with 0 steps compares the two again (after the uploads settle, after a restart). Prints the seed and the
step on a difference and exits 1."""
import mmap
import os
import random
import stat
import json
import sys


def snapshot(root):
    state = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISDIR(st.st_mode):
                state[rel] = ("dir",)
            else:
                with open(path, "rb") as f:
                    data = f.read()
                state[rel] = ("file", st.st_size, data, stat.S_IMODE(st.st_mode), st.st_mtime_ns)
    return state


def differences(a, b, timed):
    """Times are compared where a program set them: a write sets "now", which differs between the two."""
    x, y = snapshot(a), snapshot(b)
    out = []
    for rel in sorted(set(x) | set(y)):
        if rel not in x or rel not in y:
            out.append(f"{rel}: only in {'drive' if rel not in x else 'local'}")
        elif x[rel] != y[rel]:
            if x[rel][0] != y[rel][0]:
                out.append(f"{rel}: kind {x[rel][0]} / {y[rel][0]}")
                continue
            _, s1, d1, m1, t1 = x[rel]
            _, s2, d2, m2, t2 = y[rel]
            if s1 != s2 or d1 != d2:
                out.append(f"{rel}: contents ({s1} / {s2} bytes)")
            if m1 != m2:
                out.append(f"{rel}: mode {oct(m1)} / {oct(m2)}")
            if t1 != t2 and rel in timed:
                out.append(f"{rel}: mtime {t1} / {t2}")
    return out


class Operations:
    def __init__(self, rnd):
        self.rnd = rnd
        self.files = []
        self.dirs = [""]
        self.timed = set()

    def pick_file(self):
        return self.rnd.choice(self.files) if self.files else None

    def plan(self):
        """The next operation as (name, arguments), chosen from the model of the tree."""
        r = self.rnd
        kinds = ["create", "create", "write", "truncate", "rename", "chmod", "utimens", "mmap", "unlink",
                 "mkdir"]
        while True:
            kind = r.choice(kinds)
            f = self.pick_file()
            if kind == "create":
                name = os.path.join(r.choice(self.dirs), f"f{r.randrange(1000)}.dat")
                if name in self.files:
                    continue
                self.files.append(name)
                self.timed.discard(name)
                return kind, (name, r.choice([0o644, 0o755, 0o600, 0o640]), r.randbytes(r.randrange(0, 200000)))
            if kind == "mkdir":
                name = os.path.join(r.choice(self.dirs), f"d{r.randrange(100)}")
                if name in self.dirs or name in self.files:
                    continue
                self.dirs.append(name)
                return kind, (name,)
            if f is None:
                continue
            if kind in ("write", "truncate", "mmap"):
                self.timed.discard(f)
            if kind == "write":
                return kind, (f, r.randrange(0, 150000), r.randbytes(r.randrange(1, 50000)))
            if kind == "truncate":
                return kind, (f, r.randrange(0, 120000))
            if kind == "rename":
                target = os.path.join(r.choice(self.dirs), f"f{r.randrange(1000)}.dat")
                if target in self.dirs:
                    continue
                self.files.remove(f)
                if target in self.files:
                    self.files.remove(target)
                self.files.append(target)
                self.timed.discard(target)
                if f in self.timed:
                    self.timed.discard(f)
                    self.timed.add(target)
                return kind, (f, target)
            if kind == "chmod":
                return kind, (f, r.choice([0o644, 0o755, 0o600, 0o700, 0o640]))
            if kind == "utimens":
                self.timed.add(f)
                return kind, (f, r.randrange(1_000_000_000, 1_700_000_000) * 1_000_000_000 + r.randrange(10**9))
            if kind == "mmap":
                return kind, (f, r.randrange(0, 4096), r.randbytes(r.randrange(1, 4096)))
            if kind == "unlink":
                self.files.remove(f)
                self.timed.discard(f)
                return kind, (f,)


def apply(root, kind, args):
    p = lambda rel: os.path.join(root, rel)
    if kind == "create":
        fd = os.open(p(args[0]), os.O_WRONLY | os.O_CREAT | os.O_EXCL, args[1])
        os.write(fd, args[2])
        os.close(fd)
    elif kind == "mkdir":
        os.mkdir(p(args[0]), 0o755)
    elif kind == "write":
        fd = os.open(p(args[0]), os.O_WRONLY)
        os.pwrite(fd, args[2], args[1])
        os.close(fd)
    elif kind == "truncate":
        os.truncate(p(args[0]), args[1])
    elif kind == "rename":
        os.rename(p(args[0]), p(args[1]))
    elif kind == "chmod":
        os.chmod(p(args[0]), args[1])
    elif kind == "utimens":
        os.utime(p(args[0]), ns=(args[1], args[1]))
    elif kind == "mmap":
        fd = os.open(p(args[0]), os.O_RDWR)
        size = os.fstat(fd).st_size
        if size < args[1] + len(args[2]):
            os.ftruncate(fd, args[1] + len(args[2]))
        with mmap.mmap(fd, args[1] + len(args[2])) as m:
            m[args[1]:args[1] + len(args[2])] = args[2]
            m.flush()
        os.close(fd)
    elif kind == "unlink":
        os.unlink(p(args[0]))


def main():
    seed, steps, drive, local, state = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    ops = Operations(random.Random(seed))
    if steps == 0:
        with open(state) as f:
            ops.timed = set(json.load(f))
    for step in range(steps):
        kind, args = ops.plan()
        apply(local, kind, args)
        apply(drive, kind, args)
        found = differences(local, drive, ops.timed)
        if found:
            shown = tuple(a if not isinstance(a, bytes) else f"<{len(a)} bytes>" for a in args)
            print(f"differential: seed {seed}, step {step}: {kind} {shown}")
            for line in found[:20]:
                print("  " + line)
            with open(state, "w") as f:
                json.dump(sorted(ops.timed), f)
            sys.exit(1)
    if steps:
        with open(state, "w") as f:
            json.dump(sorted(ops.timed), f)
    else:
        found = differences(local, drive, ops.timed)
        if found:
            print(f"differential: seed {seed}, compared again")
            for line in found[:20]:
                print("  " + line)
            sys.exit(1)
    print(f"differential: seed {seed}, {steps} steps alike")


if __name__ == "__main__":
    main()
