"""Asks a name server for the IPv4 addresses of names, one UDP query each,
as a WiFi client's resolver does; prints "NAME ADDRESS..." per name ("NAME -"
when there is none).

usage: python3 dns_query.py SERVER PORT NAME...
"""

import random
import socket
import struct
import sys
import time


def encode(name):
    return b"".join(bytes([len(label)]) + label.encode("ascii")
                    for label in name.rstrip(".").split(".")) + b"\0"


def skip_name(data, at):
    while True:
        length = data[at]
        if length & 0xC0 == 0xC0:  # a pointer ends the name
            return at + 2
        if length == 0:
            return at + 1
        at += 1 + length


def addresses(server, port, name):
    query_id = random.randrange(1 << 16)
    query = struct.pack(">HHHHHH", query_id, 0x0100, 1, 0, 0, 0) + encode(name) + struct.pack(">HH", 1, 1)
    # The server may still be starting: asked again for a few seconds.
    deadline = time.monotonic() + 5
    while True:
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(1)
                s.connect((server, port))
                s.send(query)
                data = s.recv(4096)
            break
        except (ConnectionRefusedError, socket.timeout):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    answer_id, _, questions, answers, _, _ = struct.unpack(">HHHHHH", data[:12])
    if answer_id != query_id:
        raise SystemExit(f"answer {answer_id} to query {query_id}")
    at = 12
    for _ in range(questions):
        at = skip_name(data, at) + 4
    found = []
    for _ in range(answers):
        at = skip_name(data, at)
        kind, _, _, length = struct.unpack(">HHIH", data[at:at + 10])
        at += 10
        if kind == 1 and length == 4:
            found.append(socket.inet_ntoa(data[at:at + 4]))
        at += length
    return found


def main():
    server, port, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    for name in names:
        print(name, " ".join(addresses(server, port, name)) or "-")


if __name__ == "__main__":
    main()
