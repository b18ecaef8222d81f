#!/usr/bin/env python3
"""Writes test archives with Python's tarfile (the outside oracle).

  make_archive.py OUT FORMAT ENTRY...     FORMAT: ustar, gnu, pax, or posix (pax
                                          with a global header and sub-second
                                          times, which give every entry a pax
                                          header, as archives of real files get)
  ENTRY: "name=content" (file), "name/" (folder), "name->target" (link)
  make_archive.py --list IN               "type size content name" per member
"""
import io
import sys
import tarfile

FORMATS = {"ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT,
           "posix": tarfile.PAX_FORMAT}


def make(out, fmt, entries):
    posix = fmt == "posix"
    options = {"pax_headers": {"comment": "written by the tar tests"}} if posix else {}
    with tarfile.open(out, "w", format=FORMATS[fmt], **options) as tar:
        for entry in entries:
            if "->" in entry:
                name, target = entry.split("->", 1)
                info = tarfile.TarInfo(name)
                info.type = tarfile.SYMTYPE
                info.linkname = target
                if posix:
                    info.mtime = 1700000000.25
                tar.addfile(info)
            elif "=" in entry:
                name, content = entry.split("=", 1)
                data = content.encode()
                info = tarfile.TarInfo(name)
                info.size = len(data)
                if posix:
                    info.mtime = 1700000000.25
                tar.addfile(info, io.BytesIO(data))
            else:
                info = tarfile.TarInfo(entry)
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                if posix:
                    info.mtime = 1700000000.25
                tar.addfile(info)


def listing(path):
    with tarfile.open(path, "r") as tar:
        for m in tar.getmembers():
            data = tar.extractfile(m).read().decode() if m.isfile() else "-"
            print(m.type.decode(), m.size, data or "-", m.name)


if __name__ == "__main__":
    if sys.argv[1] == "--list":
        listing(sys.argv[2])
    else:
        make(sys.argv[1], sys.argv[2], sys.argv[3:])
