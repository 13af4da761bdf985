#!/usr/bin/env python3
"""Connects to a cleartext HTTP/2 server on 127.0.0.1, sends the client preface, an empty
SETTINGS frame and GET requests on streams 1, 3, 5 ... for the given paths, and writes every
octet the server sends into a file until each stream has ended (bounded by a time-out).

usage: h2_capture.py PORT OUTFILE PATH...
"""
import socket
import struct
import sys
import time


def frame(ftype, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    # literal without indexing, new name, no Huffman (lengths below 127)
    n, v = name.encode(), value.encode()
    return bytes([0, len(n)]) + n + bytes([len(v)]) + v


def main():
    port, out, paths = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    request = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"")
    for i, path in enumerate(paths):
        block = (literal(":method", "GET") + literal(":scheme", "http") +
                 literal(":authority", "127.0.0.1:%d" % port) + literal(":path", path))
        request += frame(1, 0x5, 2 * i + 1, block)  # END_STREAM | END_HEADERS
    sock.sendall(request)
    captured, pending = b"", {2 * i + 1 for i in range(len(paths))}
    deadline, at = time.monotonic() + 10, 0
    while pending and time.monotonic() < deadline:
        data = sock.recv(65536)
        if not data:
            break
        captured += data
        while len(captured) - at >= 9:  # follow the frames to see the streams end
            length = int.from_bytes(captured[at:at + 3], "big")
            if len(captured) - at < 9 + length:
                break
            ftype, flags = captured[at + 3], captured[at + 4]
            stream = int.from_bytes(captured[at + 5:at + 9], "big") & 0x7FFFFFFF
            if ftype == 4 and not flags & 1:  # acknowledge the server's SETTINGS
                sock.sendall(frame(4, 1, 0, b""))
            if ftype in (0, 1) and flags & 1:
                pending.discard(stream)
            at += 9 + length
    sock.close()
    with open(out, "wb") as f:
        f.write(captured)
    if pending:
        sys.exit("streams never ended: %s" % sorted(pending))


if __name__ == "__main__":
    main()
