#!/usr/bin/env python3
"""A cleartext HTTP/2 server (prior knowledge) on 127.0.0.1 for halyard fetch -L. Listens on
two ports (two "servers" for cross-origin redirects), prints them as "PORT_A PORT_B", and
answers by path for at most 60 seconds:

  /echo          200, the body lists the request's header fields, one "name: value" a line
  /to/CODE?URL   CODE with location: URL
  /loop          301 back to /loop
"""
import sys
from urllib.parse import unquote

import h2.config
import h2.connection
import h2.events

from fake_listen import serve_for_a_minute


def answer(conn, stream, headers):
    fields = dict(headers)
    path = fields.get(":path", "/")
    target, _, query = path.partition("?")
    if target == "/echo":
        body = "".join("%s: %s\n" % (n, v) for n, v in headers if not n.startswith(":")).encode()
        conn.send_headers(stream, [(":status", "200"), ("content-length", str(len(body)))])
        conn.send_data(stream, body, end_stream=True)
    elif target.startswith("/to/"):
        conn.send_headers(stream, [(":status", target[4:]), ("location", unquote(query))],
                          end_stream=True)
    elif target == "/loop":
        conn.send_headers(stream, [(":status", "301"), ("location", "/loop")], end_stream=True)
    else:
        conn.send_headers(stream, [(":status", "404")], end_stream=True)


def serve(sock):
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    try:
        sock.settimeout(10)
        sock.sendall(conn.data_to_send())
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    answer(conn, event.stream_id, event.headers)
            sock.sendall(conn.data_to_send())
    except Exception as e:
        print("fake_h2_redirect:", repr(e), file=sys.stderr)
    finally:
        sock.close()


def main():
    serve_for_a_minute(serve, listeners=2)


if __name__ == "__main__":
    main()
