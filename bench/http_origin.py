#!/usr/bin/env python3
"""A small HTTP/1.1 origin for the keep-alive benchmark: every request (its
head up to the empty line; bodies are not expected) gets a fixed response of
SIZE bytes, and the connection stays. Loopback only.

    python3 bench/http_origin.py PORT [SIZE]
"""
import asyncio
import sys


class Origin(asyncio.Protocol):
    def __init__(self, response):
        self.response = response
        self.buf = b""

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buf += data
        n = self.buf.count(b"\r\n\r\n")
        if n:
            self.buf = self.buf[self.buf.rfind(b"\r\n\r\n") + 4:]
            self.transport.write(self.response * n)


def main():
    port = int(sys.argv[1])
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    response = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % size) + b"x" * size
    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(lambda: Origin(response), "127.0.0.1", port, backlog=512))
    print("listening", port, flush=True)
    loop.run_until_complete(server.serve_forever())


if __name__ == "__main__":
    main()
