#!/usr/bin/env python3
"""Python's tarfile as the outside oracle of the tar tests.

  tar_oracle.py make OUT FORMAT   write the sample archive (ustar, gnu or pax)
  tar_oracle.py full OUT          USTAR names of 255 and 256 characters (a
                                  155-byte prefix at most, "/", a name of at
                                  most 100), regular files with a link name
  tar_oracle.py list IN           print "type size hexdata name" per member
"""
import io
import random
import sys
import tarfile


def sample_members():
    rng = random.Random(5)
    return [
        ("docs/", None),
        ("docs/a.txt", b"focus and rest\n"),
        ("docs/empty.bin", b""),
        ("block.bin", bytes(rng.randrange(256) for _ in range(512))),
        ("odd.bin", bytes(rng.randrange(256) for _ in range(1300))),
        ("n" * 99, b"ninety-nine"),
    ]


def make(out, fmt, extra_long=False):
    formats = {"ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT}
    members = sample_members()
    if extra_long:
        members.append(("long/" + "x" * 120 + ".txt", b"long name"))
    with tarfile.open(out, "w", format=formats[fmt]) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(data))


def full_length(out):
    names = ["p" * 154 + "/" + "n" * 100, "q" * 155 + "/" + "m" * 99, "r" * 155 + "/" + "o" * 100]
    with tarfile.open(out, "w", format=tarfile.USTAR_FORMAT) as tar:
        for i, name in enumerate(names):
            data = b"full %d" % len(name)
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 1700000000
            # Beside the name field: a reader that runs past the name's end
            # reads this.
            info.linkname = "linked%d" % i
            tar.addfile(info, io.BytesIO(data))


def listing(path):
    with tarfile.open(path, "r") as tar:
        for m in tar.getmembers():
            data = tar.extractfile(m).read() if m.isfile() else b""
            print(m.type.decode(), m.size, data.hex() or "-", m.name)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], extra_long=len(sys.argv) > 4)
    elif sys.argv[1] == "full":
        full_length(sys.argv[2])
    else:
        listing(sys.argv[2])
