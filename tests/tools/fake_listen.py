"""The accept loop the fake servers in this folder share: listeners on free ports of 127.0.0.1,
their ports printed on one line, each connection served on a thread of its own, for at most a
minute."""
import socket
import threading
import time


def serve_for_a_minute(serve, listeners=1, args=()):
    """Prints the listeners' ports ("PORT" or "PORT_A PORT_B"), then runs serve(conn, *args) on
    a thread for every connection until the minute is over."""
    servers = []
    for _ in range(listeners):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        s.settimeout(0.2)
        servers.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in servers), flush=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        for s in servers:
            try:
                conn, _ = s.accept()
            except socket.timeout:
                continue
            threading.Thread(target=serve, args=(conn, *args), daemon=True).start()
