#!/usr/bin/env python3
"""Writes the release zip: the same inputs give the same bytes.

    package-release.py --version 1.0.1 --epoch SECONDS --dll driftel.dll --readme README.txt.in \
        --licence LICENSE --output dist/driftel-1.0.1-win32.zip

The zip holds one folder, driftel-<version>-win32/, with driftel.dll, README.txt (the template with
the version filled in), LICENSE.txt and SHA256SUMS.txt (the three others' SHA-256, as sha256sum
writes them), in that order. Every entry carries the date of the epoch (the commit's time), the
same permissions and the same compression; texts get Windows line ends. Beside the zip goes
<zip>.sha256. Both are written under temporary names and renamed when complete; a path that is
not a regular file is never replaced.
"""
import argparse
import hashlib
import io
import os
import sys
import tempfile
import time
import zipfile
from pathlib import Path

# The oldest date a zip entry can hold.
ZIP_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC
FILE_MODE = 0o100644
FOLDER_MODE = 0o040755
UNIX = 3


def windows_lines(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def entry(name, mode, epoch):
    info = zipfile.ZipInfo(name, date_time=time.gmtime(max(epoch, ZIP_EPOCH))[:6])
    info.create_system = UNIX
    info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED if mode == FILE_MODE else zipfile.ZIP_STORED
    return info


def sha256_line(name, data):
    return f"{hashlib.sha256(data).hexdigest()}  {name}\n"


def write_atomically(path, data):
    """Writes data to a temporary file beside path, then renames it onto path."""
    if path.is_symlink() or (path.exists() and not path.is_file()):
        raise OSError(f"{path} exists and is not a regular file; not replacing it")
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--epoch", type=int, required=True, help="seconds since 1970, UTC")
    parser.add_argument("--dll", type=Path, required=True)
    parser.add_argument("--readme", type=Path, required=True)
    parser.add_argument("--licence", type=Path, required=True)
    parser.add_argument("--output", type=Path, required=True)
    args = parser.parse_args()

    folder = f"driftel-{args.version}-win32/"
    files = [
        ("driftel.dll", args.dll.read_bytes()),
        ("README.txt",
         windows_lines(args.readme.read_text(encoding="utf-8").replace("@VERSION@", args.version))),
        ("LICENSE.txt", windows_lines(args.licence.read_text(encoding="utf-8"))),
    ]
    sums = "".join(sha256_line(name, data) for name, data in files)
    files.append(("SHA256SUMS.txt", windows_lines(sums)))

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(entry(folder, FOLDER_MODE, args.epoch), b"")
        for name, data in files:
            archive.writestr(entry(folder + name, FILE_MODE, args.epoch), data, compresslevel=9)
    package = buffer.getvalue()
    line = sha256_line(args.output.name, package)

    try:
        write_atomically(args.output, package)
        write_atomically(args.output.with_name(args.output.name + ".sha256"), line.encode("utf-8"))
    except OSError as error:
        print(f"package-release: {error}", file=sys.stderr)
        return 1
    sys.stdout.write(sums + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
