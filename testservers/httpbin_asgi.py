#!/usr/bin/python3
"""Local request-inspection service: Debian's httpbin served by hypercorn over TLS (h2 and http/1.1).

hypercorn 0.13 cannot run a WSGI app such as httpbin's Flask app directly, and the available adapters
either serialise requests on one thread or buffer whole responses. WsgiOnThreads below runs every
request on a thread pool and streams the response body chunk by chunk, with the event loop's flow
control as back-pressure.

Listens on a loopback address only; the bound port is written to --ready-file once listening.
Run with Debian's /usr/bin/python3 (it needs python3-httpbin and python3-hypercorn).
"""

import argparse
import asyncio
import base64
import concurrent.futures
import ipaddress
import json
import os
import signal
import socket
import sys
import threading

LOOPBACK = ("127.0.0.1", "::1")
MAX_REQUEST_BODY = 64 * 1024 * 1024  # larger bodies are refused with 413


class _Disconnected(Exception):
    """The client went away while the response was being sent."""


class WsgiOnThreads:
    """ASGI 3 application that runs a WSGI application, one pool thread per request."""

    def __init__(self, wsgi_app, workers=64):
        self.wsgi_app = wsgi_app
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="wsgi")

    async def __call__(self, scope, receive, send):
        if scope["type"] == "lifespan":
            await self._lifespan(receive, send)
        elif scope["type"] == "http":
            await self._http(scope, receive, send)

    async def _lifespan(self, receive, send):
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                self.pool.shutdown(wait=False, cancel_futures=True)
                await send({"type": "lifespan.shutdown.complete"})
                return

    async def _http(self, scope, receive, send):
        body = bytearray()
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            body += message.get("body", b"")
            if len(body) > MAX_REQUEST_BODY:
                await _send_plain(send, 413, b"Request body too large\n")
                return
            if not message.get("more_body", False):
                break
        gone = threading.Event()
        loop = asyncio.get_running_loop()
        watcher = loop.create_task(_await_disconnect(receive, gone))
        try:
            environ = build_environ(scope, bytes(body))
            await loop.run_in_executor(self.pool, self._run, environ, loop, send, gone)
        finally:
            watcher.cancel()

    def _run(self, environ, loop, send, gone):
        """Runs on a pool thread: calls the WSGI app and relays its answer through the loop."""
        state = {"start": None, "sent": False}

        def relay(message):
            if gone.is_set():
                raise _Disconnected()
            asyncio.run_coroutine_threadsafe(send(message), loop).result()

        def start_response(status, headers, exc_info=None):
            if exc_info and state["sent"]:
                raise exc_info[1].with_traceback(exc_info[2])
            code = int(status.split(" ", 1)[0])
            fields = [(k.lower().encode("latin-1"), v.encode("latin-1")) for k, v in headers]
            state["start"] = {"type": "http.response.start", "status": code, "headers": fields}
            return lambda data: send_body(data, True)

        def send_body(data, more):
            if not state["sent"]:
                relay(state["start"])
                state["sent"] = True
            if data or not more:
                relay({"type": "http.response.body", "body": bytes(data), "more_body": more})

        result = None
        try:
            result = self.wsgi_app(environ, start_response)
            for chunk in result:
                if chunk:
                    send_body(chunk, True)
            send_body(b"", False)
        except _Disconnected:
            pass
        except Exception as error:  # the app failed before or while answering
            print(f"httpbin: {environ['PATH_INFO']}: {error!r}", file=sys.stderr)
            if not state["sent"] and not gone.is_set():
                state["start"] = {"type": "http.response.start", "status": 500,
                                  "headers": [(b"content-type", b"text/plain")]}
                send_body(b"Internal Server Error\n", False)
        finally:
            if hasattr(result, "close"):
                result.close()


async def _await_disconnect(receive, gone):
    while (await receive())["type"] != "http.disconnect":
        pass
    gone.set()


async def _send_plain(send, status, text):
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain"), (b"content-length", str(len(text)).encode())]})
    await send({"type": "http.response.body", "body": text})


def build_environ(scope, body):
    """WSGI environ for an ASGI http scope; the request body is complete in `body`."""
    import io
    server = scope.get("server") or ("127.0.0.1", 0)
    client = scope.get("client") or ("127.0.0.1", 0)
    environ = {
        "REQUEST_METHOD": scope["method"],
        "SCRIPT_NAME": scope.get("root_path", "").encode("utf-8").decode("latin-1"),
        "PATH_INFO": scope["path"].encode("utf-8").decode("latin-1"),
        "QUERY_STRING": scope["query_string"].decode("latin-1"),
        "SERVER_NAME": server[0],
        "SERVER_PORT": str(server[1]),
        "SERVER_PROTOCOL": "HTTP/" + scope["http_version"],
        "SERVER_SOFTWARE": "hypercorn",
        "REMOTE_ADDR": client[0],
        "REMOTE_PORT": str(client[1]),
        "wsgi.version": (1, 0),
        "wsgi.url_scheme": scope.get("scheme", "https"),
        "wsgi.input": io.BytesIO(body),
        "wsgi.input_terminated": True,
        "wsgi.errors": sys.stderr,
        "wsgi.multithread": True,
        "wsgi.multiprocess": False,
        "wsgi.run_once": False,
    }
    for raw_name, raw_value in scope["headers"]:
        name = raw_name.decode("latin-1").lower()
        value = raw_value.decode("latin-1")
        if name == "transfer-encoding":
            continue  # the body above is already de-chunked
        if name == "content-type":
            key = "CONTENT_TYPE"
        elif name == "content-length":
            key = "CONTENT_LENGTH"
        else:
            key = "HTTP_" + name.upper().replace("-", "_")
        if key in environ:
            # HTTP/2 sends each cookie crumb as a field of its own; they join with "; "
            environ[key] += ("; " if name == "cookie" else ", ") + value
        else:
            environ[key] = value
    return environ


SLIDESHOW = {
    "slideshow": {
        "author": "Yours Truly",
        "date": "date of publication",
        "slides": [
            {"title": "Wake up to WonderWidgets!", "type": "all"},
            {"items": ["Why <em>WonderWidgets</em> are great", "Who <em>buys</em> WonderWidgets"],
             "title": "Overview", "type": "all"},
        ],
        "title": "Sample Slide Show",
    }
}


UTF8_SAMPLE = """UTF-8 encoded sample plain-text file
‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾

Latin:        Größe, naïve café, smørrebrød, Ærø, œuvre, ¿Qué tal? ¡Sí!
Greek:        Καλημέρα κόσμε — αβγδεζηθικλμνξοπρστυφχψω
Cyrillic:     Здравствуй, мир! Съешь же ещё этих мягких французских булок.
Hebrew:       שלום עולם
Arabic:       مرحبا بالعالم
Devanagari:   नमस्ते दुनिया
Thai:         สวัสดีชาวโลก
CJK:          你好，世界 · こんにちは世界 · 안녕하세요 세계
Mathematics:  ∀x∈ℝ: ⌈x⌉ = −⌊−x⌋,  ∑ᵢ₌₁ⁿ i = n(n+1)/2,  ∮ E·da = Q/ε₀,  √2 ≈ 1.414
Arrows:       ← ↑ → ↓ ↔ ⇒ ⇔ ↦
Currency:     € £ ¥ ₹ ₽ ₩ ¢
Punctuation:  „quoted“ «guillemets» ‘single’ “double” … • † ‡ ‰ № ™ ©
Box drawing:  ┌─┬─┐ ╔═╦═╗
              ├─┼─┤ ╠═╬═╣
              └─┴─┘ ╚═╩═╝
Beyond BMP:   𝄞 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 😀 🚀 🌍
"""


def patched_httpbin():
    """Debian's httpbin 0.7.0 with the answers of the current public service where they differ."""
    from flask import Response, request
    import httpbin

    app = httpbin.app

    def view_json():
        return Response(json.dumps(SLIDESHOW, indent=2) + "\n", mimetype="application/json")

    def bearer():
        # 0.7.0 strips a character set instead of the "Bearer " prefix and takes any scheme
        authorization = request.headers.get("Authorization", "")
        if not authorization.startswith("Bearer "):
            return Response("", status=401, headers={"WWW-Authenticate": "Bearer"})
        token = authorization[len("Bearer "):]
        return Response(json.dumps({"authenticated": True, "token": token}, indent=2) + "\n",
                        mimetype="application/json")

    def decode_base64(value):
        try:
            return base64.urlsafe_b64decode(value.encode("utf-8")).decode("utf-8")
        except Exception:
            return "Incorrect Base64 data try: SFRUUEJJTiBpcyBhd2Vzb21l"

    def utf8_demo():
        return Response(UTF8_SAMPLE, mimetype="text/html", content_type="text/html; charset=utf-8")

    app.json.compact = False  # the public service indents its JSON answers
    app.add_url_rule("/json", "view_json", view_json)
    app.view_functions["encoding"] = utf8_demo  # Debian ships the sample text emptied
    app.view_functions["bearer_auth"] = bearer
    app.view_functions["decode_base64"] = decode_base64
    return app


def listening_socket(host, port):
    if host not in LOOPBACK or not ipaddress.ip_address(host).is_loopback:
        raise SystemExit(f"httpbin: refusing to listen on {host}: only 127.0.0.1 or ::1")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    sock.bind((host, port))
    sock.listen(1024)
    return sock


def enable_nodelay_on_accept():
    """Small answers otherwise wait for the peer's delayed ACK (about 40 ms)."""
    original = asyncio.selector_events.BaseSelectorEventLoop._accept_connection2

    async def accept(self, protocol_factory, conn, *args, **kwargs):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return await original(self, protocol_factory, conn, *args, **kwargs)

    asyncio.selector_events.BaseSelectorEventLoop._accept_connection2 = accept


def quiet_closed_connection_noise(loop):
    """hypercorn 0.13 under Python 3.11 leaves the task of every closed connection to the garbage
    collector, which reports each one; those reports are dropped, everything else is kept."""
    def on_loop_error(loop, context):
        if not context.get("message", "").startswith("Task was destroyed but it is pending"):
            loop.default_exception_handler(context)

    def on_unraisable(info):
        if not (isinstance(info.exc_value, RuntimeError) and "ignored GeneratorExit" in str(info.exc_value)):
            sys.__unraisablehook__(info)

    loop.set_exception_handler(on_loop_error)
    sys.unraisablehook = on_unraisable


def report_ready(path, line):
    """Writes line to path, a file or a FIFO; a FIFO nobody reads means our starter is gone."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NONBLOCK, 0o644)
    except OSError as error:
        raise SystemExit(f"httpbin: cannot report readiness to {path}: {error}")
    with os.fdopen(fd, "w") as ready:
        ready.write(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ready-file", help="the bound port and a newline are written here")
    args = parser.parse_args()

    from hypercorn.asyncio import serve
    from hypercorn.config import Config, Sockets

    sock = listening_socket(args.host, args.port)
    config = Config()
    config.certfile, config.keyfile = args.cert, args.key
    config.alpn_protocols = ["h2", "http/1.1"]
    config.accesslog = None
    config.errorlog = "-"
    config.graceful_timeout = 1.0
    config.keep_alive_timeout = 120  # a client keeps its connection between clicks
    config.h2_max_concurrent_streams = 200
    enable_nodelay_on_accept()
    app = WsgiOnThreads(patched_httpbin())

    async def run():
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        quiet_closed_connection_noise(loop)
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        if args.ready_file:
            report_ready(args.ready_file, f"{sock.getsockname()[1]}\n")
        # hypercorn takes the bound socket as is; Sockets(secure, insecure, quic)
        import hypercorn.asyncio.run as hrun
        await hrun.worker_serve(app, config, sockets=Sockets([sock], [], []), shutdown_trigger=stop.wait)

    asyncio.run(run())
    os._exit(0)  # pool threads may still sleep in /delay


if __name__ == "__main__":
    main()
