#!/usr/bin/env python3
"""A cleartext HTTP/1.1 server on 127.0.0.1 that answers every request with its request line and
header fields as the body. Prints its port, then serves for at most 60 seconds. A client that
starts with the HTTP/2 preface gets a 400 (it does not speak HTTP/2).

/coded/NAME answers with a coded body instead (content-encoding and octets from CODED): a small
zstd body, bodies of 16 MiB of zeros in a few hundred octets ("bombs"), and a corrupt one."""
import http.server
import os
import threading
import zlib

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def gzip_bomb():
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    return z.compress(bytes(16 << 20)) + z.flush()


def brotli_bomb():
    import brotli  # python3-brotli
    return brotli.compress(bytes(16 << 20), quality=5)


CODED = {
    "zstd": ("zstd", lambda: read("coded.zst")),
    "zstd-bomb": ("zstd", lambda: read("zeros16m.zst")),
    "gzip-bomb": ("gzip", gzip_bomb),
    "br-bomb": ("br", brotli_bomb),
    "zstd-corrupt": ("zstd", lambda: b"not zstd at all"),
}


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("content-length") or 0)
        if length:
            self.rfile.read(length)
        body = ("%s %s\n%s" % (self.command, self.path, self.headers)).encode("latin-1")
        coded = CODED.get(self.path[len("/coded/"):]) if self.path.startswith("/coded/") else None
        if coded:
            body = coded[1]()
        self.send_response(200)
        if coded:
            self.send_header("content-encoding", coded[0])
        self.send_header("content-type", "text/plain")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer

    def handle(self):
        if self.rfile.peek(14)[:14] == b"PRI * HTTP/2.0":
            self.wfile.write(b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n"
                             b"connection: close\r\n\r\n")
            return
        super().handle()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Timer(60, server.shutdown).start()
server.serve_forever(poll_interval=0.2)
