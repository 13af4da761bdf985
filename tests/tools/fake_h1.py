#!/usr/bin/env python3
"""A scripted HTTP/1.1 server on 127.0.0.1 for the redirect and malformed-answer cases of
halyard fetch --http1.1. Listens on two ports (two "servers" for cross-origin redirects),
prints them as "PORT_A PORT_B", and answers by path for at most 60 seconds:

  /echo               200, the body is the request's head (request line and header lines)
  /to/CODE?URL        CODE (301, 302, ...) with Location: URL
  /loop               302 back to /loop
  /garbage            octets that are no status line
  /badcode            HTTP/1.1 abc OK
  /twolen             two different Content-Length values
  /neglen             Content-Length: -1
  /empty              closes without an answer
  /cut                Content-Length: 100, ten octets, close
  /reset              Content-Length: 100, ten octets, reset
  /longstatus         a status line of 200000 octets
  /badgzip            Content-Encoding: gzip over octets that are not gzip
  /trickle            Content-Length: 100, one octet a second
  /big?N              N zero octets, written a MiB at a time
  /flaky?KEY          503 for the first two requests with that KEY, then 200 "ok"
"""
import socket
import struct
import sys
import time

from fake_listen import serve_for_a_minute


def answer(status, headers=(), body=b"", close=False):
    head = "HTTP/1.1 " + status + "\r\n"
    for h in headers:
        head += h + "\r\n"
    head += "Content-Length: %d\r\n" % len(body)
    if close:
        head += "Connection: close\r\n"
    return head.encode("latin-1") + b"\r\n" + body


tries = {}


def respond(conn, head):
    """Sends the answer for one request head; returns False when the connection ends."""
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    target = line.split(" ")[1] if line.count(" ") >= 2 else "/"
    path, _, query = target.partition("?")
    if path == "/echo":
        conn.sendall(answer("200 OK", ["Content-Type: text/plain"], head))
    elif path.startswith("/to/"):
        code = path[4:]
        conn.sendall(answer(code + " Moved", ["Location: " + query]))
    elif path == "/loop":
        conn.sendall(answer("302 Found", ["Location: /loop"]))
    elif path == "/garbage":
        conn.sendall(b"this is not http at all\r\n\r\n")
        return False
    elif path == "/badcode":
        conn.sendall(b"HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nhi")
    elif path == "/twolen":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!")
        return False
    elif path == "/neglen":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello")
        return False
    elif path == "/empty":
        return False
    elif path in ("/cut", "/reset"):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
        time.sleep(0.2)
        if path == "/reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return False
    elif path == "/longstatus":
        conn.sendall(b"HTTP/1.1 200 " + b"x" * 200000 + b"\r\nContent-Length: 0\r\n\r\n")
        return False
    elif path == "/badgzip":
        conn.sendall(answer("200 OK", ["Content-Encoding: gzip"], b"\x1f\x8b\x08\x00" + b"\0" * 6 + b"not deflate data"))
    elif path == "/trickle":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
        for _ in range(100):
            conn.sendall(b"x")
            time.sleep(1)
    elif path == "/big":
        left = int(query)
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % left).encode())
        chunk = b"\0" * (1 << 20)
        while left > 0:
            conn.sendall(chunk[:left])
            left -= len(chunk)
    elif path == "/flaky":
        tries[query] = tries.get(query, 0) + 1
        if tries[query] <= 2:
            conn.sendall(answer("503 Service Unavailable", [], b"busy\n"))
        else:
            conn.sendall(answer("200 OK", [], b"ok\n"))
    else:
        conn.sendall(answer("404 Not Found", [], b"no such case\n"))
    return True


def serve(conn):
    try:
        conn.settimeout(10)
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            if not respond(conn, head + b"\r\n\r\n"):
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    serve_for_a_minute(serve, listeners=2)


if __name__ == "__main__":
    main()
