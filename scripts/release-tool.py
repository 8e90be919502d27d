#!/usr/bin/env python3
"""Release helpers for the Kestrune updater (used by scripts/release and by the updater's tests).

  release-tool.py sign-bundle BUNDLE --key KEY --identifier ID --team TEAM
      writes BUNDLE/_CodeSignature/files.json (SHA-256 of every regular file, target of every link) and
      files.sig (Base64 of the ECDSA P-256/SHA-256 signature over files.json, made with KEY)
  release-tool.py zip BUNDLE OUT.zip          zip of the bundle folder (links stored as links)
  release-tool.py sign FILE --key KEY --out OUT.sig
  release-tool.py sign-package PACKAGE --key KEY --identity TEXT --out OUT.sig
  release-tool.py manifest --version V --url URL --zip ZIP [--pkg-url URL --pkg PACKAGE] [--notes TEXT]
                           [--component C] [--valid-days N | --expires ISO-DATE] --out stable.json
      "expires" (UTC) is N days (default 30) from now: clients refuse the manifest after it, so an old one
      cannot be served again; publish a fresh release or manifest before then.

Signatures are made with the openssl command; the private keys are only read by it, never copied.
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import stat
import subprocess
import sys
import zipfile

SIGNATURE_FOLDER = "_CodeSignature"


def sign_bytes(data: bytes, key: str) -> bytes:
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=data, check=True,
                         stdout=subprocess.PIPE).stdout
    return base64.b64encode(der) + b"\n"


def sha256_file(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def write_private(path: str, data: bytes):
    with open(path, "wb") as f:
        f.write(data)


def sign_bundle(args):
    bundle = args.bundle.rstrip("/")
    sig_dir = os.path.join(bundle, SIGNATURE_FOLDER)
    os.makedirs(sig_dir, exist_ok=True)
    skip = {f"{SIGNATURE_FOLDER}/files.json", f"{SIGNATURE_FOLDER}/files.sig"}
    files, links = {}, {}
    for folder, dirs, names in os.walk(bundle):
        for name in dirs + names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, bundle)
            if rel in skip:
                continue
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                links[rel] = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                files[rel] = sha256_file(path)
            elif not stat.S_ISDIR(st.st_mode):
                sys.exit(f"release-tool: {rel}: neither file, folder nor link")
    listing = json.dumps({"identifier": args.identifier, "teamIdentifier": args.team, "files": files,
                          "links": links}, sort_keys=True, indent=1).encode() + b"\n"
    write_private(os.path.join(sig_dir, "files.json"), listing)
    write_private(os.path.join(sig_dir, "files.sig"), sign_bytes(listing, args.key))


def make_zip(args):
    bundle = args.bundle.rstrip("/")
    top = os.path.basename(bundle)
    with zipfile.ZipFile(args.out, "w", zipfile.ZIP_DEFLATED) as z:
        for folder, dirs, names in os.walk(bundle):
            dirs.sort()
            rel_folder = os.path.join(top, os.path.relpath(folder, bundle)).rstrip("/.")
            info = zipfile.ZipInfo(rel_folder + "/")
            info.external_attr = (stat.S_IFDIR | 0o755) << 16
            z.writestr(info, b"")
            for name in sorted(names) + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                info = zipfile.ZipInfo(f"{rel_folder}/{name}")
                if stat.S_ISLNK(st.st_mode):
                    info.external_attr = (stat.S_IFLNK | 0o777) << 16
                    z.writestr(info, os.readlink(path))
                else:
                    info.external_attr = (stat.S_IFREG | (st.st_mode & 0o755)) << 16
                    info.compress_type = zipfile.ZIP_DEFLATED
                    with open(path, "rb") as f:
                        z.writestr(info, f.read())
            # Links to folders are stored above as links; do not descend into them.
            dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]


def sign_file(args):
    with open(args.file, "rb") as f:
        write_private(args.out, sign_bytes(f.read(), args.key))


def sign_package(args):
    identity = args.identity.encode()
    digest = sha256_file(args.package).encode()
    write_private(args.out, identity + b"\n" + sign_bytes(identity + b"\n" + digest + b"\n", args.key))


def manifest(args):
    doc = {"component": args.component, "version": args.version, "url": args.url,
           "sha256": sha256_file(args.zip), "size": os.path.getsize(args.zip)}
    if args.notes:
        doc["notes"] = args.notes
    if args.pkg_url:
        doc["pkgUrl"] = args.pkg_url
        doc["pkgSha256"] = sha256_file(args.pkg)
    if args.expires:
        doc["expires"] = args.expires
    else:
        until = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=args.valid_days)
        doc["expires"] = until.replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")
    write_private(args.out, (json.dumps(doc, indent=2) + "\n").encode())


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("sign-bundle")
    s.add_argument("bundle")
    s.add_argument("--key", required=True)
    s.add_argument("--identifier", required=True)
    s.add_argument("--team", required=True)
    s.set_defaults(run=sign_bundle)
    s = sub.add_parser("zip")
    s.add_argument("bundle")
    s.add_argument("out")
    s.set_defaults(run=make_zip)
    s = sub.add_parser("sign")
    s.add_argument("file")
    s.add_argument("--key", required=True)
    s.add_argument("--out", required=True)
    s.set_defaults(run=sign_file)
    s = sub.add_parser("sign-package")
    s.add_argument("package")
    s.add_argument("--key", required=True)
    s.add_argument("--identity", required=True)
    s.add_argument("--out", required=True)
    s.set_defaults(run=sign_package)
    s = sub.add_parser("manifest")
    s.add_argument("--version", required=True)
    s.add_argument("--url", required=True)
    s.add_argument("--zip", required=True)
    s.add_argument("--pkg-url")
    s.add_argument("--pkg")
    s.add_argument("--notes")
    s.add_argument("--component", default="client-macos")
    s.add_argument("--valid-days", type=int, default=30)
    s.add_argument("--expires", help="an ISO 8601 date with a time zone, instead of --valid-days")
    s.add_argument("--out", required=True)
    s.set_defaults(run=manifest)
    args = p.parse_args()
    if getattr(args, "pkg_url", None) and not args.pkg:
        p.error("--pkg-url needs --pkg")
    args.run(args)


if __name__ == "__main__":
    main()
