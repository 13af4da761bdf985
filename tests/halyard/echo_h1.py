#!/usr/bin/env python3
"""A cleartext HTTP/1.1 server on 127.0.0.1 that answers every request with its request line and
header fields as the body. Prints its port, then serves for at most 60 seconds. A client that
starts with the HTTP/2 preface gets a 400 (it does not speak HTTP/2)."""
import http.server
import threading


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("content-length") or 0)
        if length:
            self.rfile.read(length)
        body = ("%s %s\n%s" % (self.command, self.path, self.headers)).encode("latin-1")
        self.send_response(200)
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
