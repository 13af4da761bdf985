#!/usr/bin/env python3
"""A misbehaving cleartext HTTP/2 server on 127.0.0.1 for the error exits of halyard fetch.
Prints its port, then answers every connection the way MODE says, for at most 60 seconds.

usage: fake_h2.py MODE
  rst      resets the first request's stream (INTERNAL_ERROR)
  goaway   sends GOAWAY with PROTOCOL_ERROR after the first request
  close    closes the connection after the first request, without an answer
  hang     reads and never answers
  garbage  answers the TLS handshake (or anything) with octets that are not TLS
  idle     answers 200 with no body: at once on the first connection, which it then drops
           (no GOAWAY) as a server may drop an idle one; after a second on the others
  drain    on the first connection ends it once three requests are in: GOAWAY NO_ERROR naming
           the first as the last it processes, then the close, leaving that one unanswered;
           on the others answers 200 at once
  window0  announces SETTINGS_INITIAL_WINDOW_SIZE 0, never opens a window, and reads on
           (GOAWAY FLOW_CONTROL_ERROR when more DATA comes than the default window allows)
Faults of one rule at a time (each answers the first request so, unless said otherwise):
  short       content-length 10, then 4 octets of body and END_STREAM
  long        content-length 2, then 4 octets of body and END_STREAM
  cut         content-length 10, 4 octets of body, then the connection closes
  nostreams   SETTINGS_MAX_CONCURRENT_STREAMS 0, and every stream refused (REFUSED_STREAM)
  goawayeach  answers the first stream of each connection, then GOAWAY naming it and closes
  goawayhop   on the first connection GOAWAY naming the first stream, then a 307 to /next on
              it, and the close; on the others 200 at once
  bigframe    a DATA frame of 20000 octets (above the default maximum frame size)
  bigheaders  a header block of 10 MB (HEADERS and CONTINUATION frames)
  http1       answers with an HTTP/1.1 status line
  pingfirst   a PING instead of SETTINGS as its first frame
Floods and cuts (the client must give up at once, naming the cause):
  settingsflood  after its SETTINGS, 1M more SETTINGS frames, never reading the answers
  pingflood      after its SETTINGS, 1M PING frames, never reading the answers
  contflood      answers the first request with HEADERS without END_HEADERS, then 10M empty
                 CONTINUATION frames
  pingpaced      2,000 PINGs in runs of 100, each run once the last one's answers are read,
                 then 200 to the first request
  prefacereset   reads the client's preface, then resets the connection (no SETTINGS)
  acceptreset    resets each connection as soon as it is accepted, reading nothing
With FAKE_H2_LOG set, the GOAWAY frames it receives are appended there ("goaway CODE").
"""
import os
import socket
import struct
import sys
import threading
import time

from fake_listen import serve_for_a_minute


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


last_length = [0]  # payload length of the frame read_frames yielded last


def read_frames(conn, buf):
    """Yields (type, flags, stream) of whole frames read from conn."""
    while True:
        while len(buf) >= 9:
            length = int.from_bytes(buf[0:3], "big")
            if len(buf) < 9 + length:
                break
            ftype, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            if ftype == 7 and length >= 8 and os.environ.get("FAKE_H2_LOG"):
                with open(os.environ["FAKE_H2_LOG"], "a") as log:
                    log.write("goaway %d\n" % int.from_bytes(buf[13:17], "big"))
            del buf[: 9 + length]
            last_length[0] = length
            yield ftype, flags, stream
        data = conn.recv(65536)
        if not data:
            return
        buf.extend(data)


def linger(conn):
    """Ends our side and reads until the client closes, so that nothing unread turns the
    close into a reset that could overtake what was sent."""
    try:
        conn.settimeout(2)
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass
    except (OSError, ValueError):
        pass


accepted = [0]
accepted_lock = threading.Lock()


def serve(conn, mode):
    with accepted_lock:
        accepted[0] += 1
        first = accepted[0] == 1
    try:
        conn.settimeout(30)
        if mode in ("garbage", "http1"):
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n" + b"x" * 64)
            time.sleep(0.2)
            return
        if mode == "acceptreset":
            preface_reset(conn, None)
            return
        buf = bytearray()
        while len(buf) < 24:
            data = conn.recv(65536)
            if not data:
                return
            buf.extend(data)
        del buf[:24]
        if mode in EXTRA_MODES:
            EXTRA_MODES[mode](conn, buf)
            return
        seen = []  # request streams, in order
        data_seen = [0]  # DATA octets (window0)
        if mode == "pingfirst":
            conn.sendall(frame(6, 0, 0, b"\0" * 8))
        elif mode == "nostreams":  # SETTINGS_MAX_CONCURRENT_STREAMS (3) = 0
            conn.sendall(frame(4, 0, 0, struct.pack(">HI", 3, 0)))
        elif mode == "window0":  # SETTINGS_INITIAL_WINDOW_SIZE (4) = 0
            conn.sendall(frame(4, 0, 0, struct.pack(">HI", 4, 0)))
        else:
            conn.sendall(frame(4, 0, 0))
        for ftype, flags, stream in read_frames(conn, buf):
            if ftype == 0 and mode == "window0":
                # A client may use the default window (65535) until our SETTINGS arrive.
                data_seen[0] += last_length[0]
                if data_seen[0] > 65535:
                    conn.sendall(frame(7, 0, 0, struct.pack(">II", 0, 3) + b"DATA past the window"))
                    return
            if ftype == 4 and not flags & 1:
                conn.sendall(frame(4, 1, 0))
            if ftype != 1:
                continue
            # :status 200 with content-length (HPACK: indexed :status 200, then
            # content-length, static index 28, as a literal without indexing).
            def headers(length, end=False):
                value = str(length).encode()
                return frame(1, 4 | (1 if end else 0), stream,
                             b"\x88\x0f\x0d" + bytes([len(value)]) + value)
            if mode in ("short", "long", "cut"):
                conn.sendall(headers(2 if mode == "long" else 10))
                conn.sendall(frame(0, 0 if mode == "cut" else 1, stream, b"abcd"))
                if mode == "cut":
                    linger(conn)
                    return
            elif mode == "nostreams":
                conn.sendall(frame(3, 0, stream, struct.pack(">I", 7)))
            elif mode == "goawayhop":
                if first:  # this connection ends, after a 307 to /next: the hop needs a new one
                    conn.sendall(frame(7, 0, 0, struct.pack(">II", stream, 0)) +
                                 frame(1, 5, stream, b"\x08\x03307\x0f\x1f\x05/next"))
                    linger(conn)
                    return
                conn.sendall(frame(1, 5, stream, b"\x88"))
            elif mode == "goawayeach":
                conn.sendall(frame(1, 5, stream, b"\x88"))
                conn.sendall(frame(7, 0, 0, struct.pack(">II", stream, 0)))
                linger(conn)
                return
            elif mode == "bigframe":  # then reads on, for the client's GOAWAY
                conn.sendall(headers(20000))
                conn.sendall(frame(0, 1, stream, b"x" * 20000))
            elif mode == "bigheaders":
                # one literal field of 10 MB would be refused by its size alone: many of
                # 4000 octets each, 2500 frames
                field = b"\x00\x03x-a\x7f\xa1\x1e" + b"v" * 4000
                conn.sendall(frame(1, 0, stream, b"\x88"))
                for i in range(2500):
                    conn.sendall(frame(9, 4 if i == 2499 else 0, stream, field))
                linger(conn)
                return
            elif mode == "rst":
                conn.sendall(frame(3, 0, stream, struct.pack(">I", 2)))
            elif mode == "goaway":
                conn.sendall(frame(7, 0, 0, struct.pack(">II", 0, 1) + b"fake says no"))
                linger(conn)
                return
            elif mode == "close":
                return
            elif mode == "drain":
                if not first:
                    conn.sendall(frame(1, 5, stream, b"\x88"))
                    continue
                seen.append(stream)
                if len(seen) == 3:  # the first is left unanswered
                    conn.sendall(frame(7, 0, 0, struct.pack(">II", seen[0], 0)))
                    linger(conn)
                    return
            elif mode == "idle":
                if not first:
                    time.sleep(1)
                conn.sendall(frame(1, 5, stream, b"\x88"))  # :status 200, END_STREAM
                if first:
                    time.sleep(0.1)
                    return
            # hang: keep reading
    except OSError:
        pass
    finally:
        conn.close()


def flood(conn, one, count, chunk=4096):
    """Sends `one` count times, chunk at a time, reading nothing, until the client goes."""
    block = one * chunk
    for _ in range(count // chunk):
        conn.sendall(block)


def settings_flood(conn, buf):
    conn.sendall(frame(4, 0, 0))
    flood(conn, frame(4, 0, 0), 1000000)


def ping_flood(conn, buf):
    conn.sendall(frame(4, 0, 0))
    flood(conn, frame(6, 0, 0, b"\0" * 8), 1000000)


def continuation_flood(conn, buf):
    conn.sendall(frame(4, 0, 0))
    for ftype, flags, stream in read_frames(conn, buf):
        if ftype == 1:
            conn.sendall(frame(1, 0, stream, b"\x88"))  # :status 200, the block left open
            flood(conn, frame(9, 0, stream), 10000000)
            return


def ping_paced(conn, buf):
    conn.sendall(frame(4, 0, 0))
    request, acks, runs = None, 0, 0
    conn.sendall(frame(6, 0, 0, b"\0" * 8) * 100)
    for ftype, flags, stream in read_frames(conn, buf):
        if ftype == 4 and not flags & 1:
            conn.sendall(frame(4, 1, 0))
        if ftype == 1 and request is None:
            request = stream
        if ftype == 6 and flags & 1:
            acks += 1
            if acks % 100 == 0:
                runs += 1
                if runs < 20:
                    conn.sendall(frame(6, 0, 0, b"\0" * 8) * 100)
        if runs == 20 and request is not None:
            conn.sendall(frame(1, 5, request, b"\x88"))  # :status 200, END_STREAM
            linger(conn)
            return


def preface_reset(conn, buf):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


EXTRA_MODES = {"settingsflood": settings_flood, "pingflood": ping_flood,
               "contflood": continuation_flood, "prefacereset": preface_reset,
               "pingpaced": ping_paced}


def main():
    serve_for_a_minute(serve, args=(sys.argv[1],))


if __name__ == "__main__":
    main()
