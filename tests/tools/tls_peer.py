"""A TLS peer on 127.0.0.1 for the client-certificate and TLS-control rows of fetch_tlsnet.sh.

As a program: an HTTPS (HTTP/1.1) server on a free port, written to --port-file, that answers
every GET with "client=<subject CN of the client certificate or none> host=<host field>".
--ca makes a client certificate required (checked against that CA); --tls12 caps the
server at TLS 1.2; --unix PATH listens on that Unix domain socket instead (--plain: without
TLS). It ends after --lifetime seconds at most.

As an ASGI app (`app`, for hypercorn with --verify-mode CERT_REQUIRED): the same answer over
HTTP/2, without the client's name.
"""
import argparse
import http.server
import os
import socketserver
import ssl
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        cert = (self.connection.getpeercert() if hasattr(self.connection, "getpeercert") else None) or {}
        cn = "none"
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    cn = value
        body = f"client={cn} host={self.headers.get('host')}\n".encode()
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    host = dict(scope["headers"]).get(b"host", b"").decode() or dict(scope["headers"]).get(
        b":authority", b"").decode()
    body = f"client=required http={scope['http_version']} host={host}\n".encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca")
    p.add_argument("--tls12", action="store_true")
    p.add_argument("--port-file", required=True)
    p.add_argument("--lifetime", type=float, default=120)
    p.add_argument("--unix")
    p.add_argument("--plain", action="store_true")
    a = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    ctx.set_alpn_protocols(["http/1.1"])
    if a.ca:
        ctx.load_verify_locations(a.ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    if a.tls12:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if a.unix:
        class UnixServer(socketserver.ThreadingUnixStreamServer):
            def get_request(self):
                conn, _ = super().get_request()
                return conn, ("local", 0)
        server = UnixServer(a.unix, Handler)
    else:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if not a.plain:
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]) if not a.unix else "unix")
    os.rename(a.port_file + ".tmp", a.port_file)
    threading.Timer(a.lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
