#!/usr/bin/env python3
"""make_zip.py OUT.zip ENTRY... — a zip with exactly the given entries, for archives no honest tool makes.
ENTRY is kind:name[:data], kind one of file, dir, link (data = target), fifo, chr."""
import stat
import sys
import zipfile

kinds = {"file": stat.S_IFREG | 0o644, "dir": stat.S_IFDIR | 0o755, "link": stat.S_IFLNK | 0o777,
         "fifo": stat.S_IFIFO | 0o644, "chr": stat.S_IFCHR | 0o644}
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for spec in sys.argv[2:]:
        kind, name, *rest = spec.split(":", 2)
        info = zipfile.ZipInfo(name)
        info.external_attr = kinds[kind] << 16
        z.writestr(info, rest[0] if rest else "")
