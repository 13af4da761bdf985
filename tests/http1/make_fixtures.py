#!/usr/bin/python3
"""Writes the compressed fixtures of the content-decoding tests into the directory given.

payload.bin holds the plain octets; every other file decodes to them. Python's zlib and gzip
modules make some, the gzip command others, and one gzip member is built by hand so that every
optional header field (FEXTRA, FNAME, FCOMMENT, FHCRC) is present.
"""
import gzip
import io
import os
import struct
import subprocess
import sys
import zlib


def payload():
    # Text that compresses well, followed by octets that do not.
    text = b"".join(b"line %d: the quick brown fox jumps over the lazy dog\n" % i
                    for i in range(3000))
    state, noise = 12345, bytearray()
    for _ in range(40000):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        noise.append(state >> 23)
    return text + bytes(noise)


def raw_deflate(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def hand_built_member(data, extra, name, comment):
    flags = 2 | 4 | 8 | 16  # FHCRC, FEXTRA, FNAME, FCOMMENT
    head = b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", 0) + b"\x00\x03"
    head += struct.pack("<H", len(extra)) + extra + name + b"\0" + comment + b"\0"
    head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    trailer = struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)
    return head + raw_deflate(data) + trailer


def python_fname_member(data):
    buf = io.BytesIO()
    with gzip.GzipFile(filename="payload.bin", mode="wb", fileobj=buf, mtime=0) as f:
        f.write(data)
    return buf.getvalue()


def main(out):
    data = payload()
    files = {
        "payload.bin": data,
        "py.zlib": zlib.compress(data, 6),
        "py.raw": raw_deflate(data),
        "py.gz": gzip.compress(data, mtime=0),
        "py_fname.gz": python_fname_member(data),
        "py_allflags.gz": hand_built_member(data, b"AB\x04\x00xyzw", b"payload.bin",
                                            b"a comment"),
        # A header longer than one 64 KiB read of the decoder.
        "py_bigheader.gz": hand_built_member(data, b"E" * 65535, b"n" * 3000, b"c" * 100),
    }
    for name, octets in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(octets)
    src = os.path.join(out, "payload.bin")
    for name, args in (("cmd_n.gz", ["-n"]), ("cmd_name9.gz", ["-9"])):
        with open(os.path.join(out, name), "wb") as f:
            subprocess.run(["gzip", "-c"] + args + [src], stdout=f, check=True)


if __name__ == "__main__":
    main(sys.argv[1])
