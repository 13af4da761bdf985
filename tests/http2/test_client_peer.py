#!/usr/bin/python3
"""A scriptable HTTP/2 server (cleartext, prior knowledge) for the client component's tests.

Listens on 127.0.0.1 on a free port, prints the port on standard output and serves until
standard input closes. What it does depends on the request path (query ignored):

  /auth/basic, /auth/bearer  401 unless the authorization header is "Basic dXNlcjpwYXNz"
                             (user:pass) / "Bearer tok"; /auth/digest always 401 (Digest)
  /refuse-once/<k>           RST_STREAM REFUSED_STREAM the first time <k> is seen, then 200
  /refuse-always             RST_STREAM REFUSED_STREAM
  /reset                     RST_STREAM INTERNAL_ERROR
  /goaway-once/<k>           the first time: GOAWAY whose last stream lies below this one and
                             the connection closes; then 200
  /drop-once/<k>             the first time: the connection closes without an answer; then 200
  /hang                      never answered
  /push                      pushes /pushed.css, then answers
  /gzip, /badgzip            a gzip body / a body announced as gzip that is not
  /deflate                   a deflate (zlib-wrapped) body
  /bomb/<n>                  gzip of n zero octets (a few octets on the wire per thousand)
  /big/<n>                   n octets of 'x'
  /interim                   a 103 with a link field, then 200
  /redirect/<n>              302 to /redirect/<n-1> (relative), until /redirect/0: 200
  /trailers                  200 whose body is followed by a trailer x-sum: 42
  anything else              200
A 200 answer's body is "METHOD PATH BODYLENGTH" and it carries the headers x-stream (its
stream), x-conn (the connection's number), x-user-agent, x-authorization (as received) and
x-body-crc32 (the request body's CRC-32, 8 hexadecimal digits).
"""
import gzip
import socket
import sys
import threading
import zlib

import h2.config
import h2.connection
import h2.errors
import h2.exceptions
import h2.events

seen = set()
seen_lock = threading.Lock()
conn_count = [0]


def first_time(key):
    with seen_lock:
        if key in seen:
            return False
        seen.add(key)
        return True


def serve(sock, number):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    requests = {}
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    requests[ev.stream_id] = {"headers": dict(ev.headers), "body": 0, "crc": 0}
                elif isinstance(ev, h2.events.DataReceived):
                    requests[ev.stream_id]["body"] += len(ev.data)
                    requests[ev.stream_id]["crc"] = zlib.crc32(ev.data, requests[ev.stream_id]["crc"])
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    if answer(conn, sock, number, ev.stream_id, requests.pop(ev.stream_id)):
                        close_gracefully(sock)
                        return
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    return
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
    except (OSError, h2.exceptions.ProtocolError):
        return
    finally:
        sock.close()


def close_gracefully(sock):
    """Ends our side and reads until the client closes (at most 2 s): closing with unread data
    would reset the connection, and the client could lose answers sent just before."""
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(2)
        while sock.recv(65536):
            pass
    except OSError:
        pass


def respond(conn, sid, number, req, status=200, body=None, extra=()):
    h = req["headers"]
    method, path = h[b":method"].decode(), h[b":path"].decode()
    if body is None:
        body = f"{method} {path} {req['body']}".encode()
    headers = [(":status", str(status)), ("content-length", str(len(body))),
               ("x-stream", str(sid)), ("x-conn", str(number)),
               ("x-user-agent", h.get(b"user-agent", b"").decode()),
               ("x-authorization", h.get(b"authorization", b"").decode()),
               ("x-body-crc32", "%08x" % req.get("crc", 0))] + list(extra)
    conn.send_headers(sid, headers, end_stream=(method == "HEAD" or not body))
    if method != "HEAD" and body:
        while body:
            n = min(len(body), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if n <= 0:
                break  # tests keep bodies inside the initial windows
            conn.send_data(sid, body[:n], end_stream=(n == len(body)))
            body = body[n:]


def answer(conn, sock, number, sid, req):
    """Answers one request; True when the connection must close."""
    path = req["headers"][b":path"].decode().split("?")[0]
    auth = req["headers"].get(b"authorization", b"").decode()
    if path == "/auth/basic" and auth != "Basic dXNlcjpwYXNz":
        respond(conn, sid, number, req, 401, b"no", [("www-authenticate", 'Basic realm="r"')])
    elif path == "/auth/bearer" and auth != "Bearer tok":
        respond(conn, sid, number, req, 401, b"no", [("www-authenticate", "Bearer realm=x")])
    elif path == "/auth/digest":
        respond(conn, sid, number, req, 401, b"no", [("www-authenticate", "Digest realm=x")])
    elif path == "/refuse-always" or (path.startswith("/refuse-once/") and first_time(path)):
        conn.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
    elif path == "/reset":
        conn.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
    elif path.startswith("/goaway-once/") and first_time(path):
        conn.close_connection(h2.errors.ErrorCodes.NO_ERROR, last_stream_id=max(0, sid - 2))
        sock.sendall(conn.data_to_send())
        return True
    elif path.startswith("/drop-once/") and first_time(path):
        sock.sendall(conn.data_to_send())
        return True
    elif path == "/hang":
        pass
    elif path == "/push":
        h = req["headers"]
        pushed = conn.get_next_available_stream_id()
        conn.push_stream(sid, pushed, [(":method", "GET"), (":path", "/pushed.css"),
                                       (":authority", h.get(b":authority", b"").decode()),
                                       (":scheme", "https")])
        respond(conn, sid, number, req)
        respond(conn, pushed, number,
                {"headers": {b":method": b"GET", b":path": b"/pushed.css"}, "body": 0},
                body=b"pushed")
    elif path == "/gzip":
        respond(conn, sid, number, req, body=gzip.compress(b"unzipped"),
                extra=[("content-encoding", "gzip")])
    elif path == "/deflate":
        respond(conn, sid, number, req, body=zlib.compress(b"unzipped"),
                extra=[("content-encoding", "deflate")])
    elif path.startswith("/bomb/"):
        respond(conn, sid, number, req, body=gzip.compress(bytes(int(path[6:])), 9),
                extra=[("content-encoding", "gzip")])
    elif path == "/badgzip":
        respond(conn, sid, number, req, body=b"not gzip at all",
                extra=[("content-encoding", "gzip")])
    elif path == "/interim":
        conn.send_headers(sid, [(":status", "103"), ("link", "</a.css>; rel=preload")])
        respond(conn, sid, number, req)
    elif path.startswith("/redirect/") and path != "/redirect/0":
        respond(conn, sid, number, req, 302, b"moved",
                [("location", "/redirect/%d" % (int(path[10:]) - 1))])
    elif path == "/trailers":
        conn.send_headers(sid, [(":status", "200")])
        conn.send_data(sid, b"body")
        conn.send_headers(sid, [("x-sum", "42")], end_stream=True)
    elif path.startswith("/big/"):
        respond(conn, sid, number, req, body=b"x" * int(path[5:]))
    else:
        respond(conn, sid, number, req)
    return False


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)

    def accept():
        while True:
            try:
                s, _ = listener.accept()
            except OSError:
                return
            conn_count[0] += 1
            threading.Thread(target=serve, args=(s, conn_count[0]), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()  # ends when the test closes our standard input


if __name__ == "__main__":
    main()
