#!/usr/bin/env python3
"""Loopback fixtures of the check benchmark, all in one process.

servers.py stall <port> [count]   stalled proxies: connections are taken and never answered.
                                  Without count one socket on 0.0.0.0:<port> whose backlog the
                                  kernel fills and nobody reads (inside a network namespace of
                                  the benchmark's own, where it receives every 127.x.y.z);
                                  with count one socket on each 127.2.x.y:<port>.
servers.py banner <port>          answer every connection with "220 kestrilo-bench"
Prints "ready" once listening, then runs until killed.
"""
import asyncio
import socket
import sys


def address(block, i):
    return "127.%d.%d.%d" % (block, i // 250, i % 250 + 1)


def stall(port, count):
    sockets = []
    for host in [address(2, i) for i in range(count)] if count else ["0.0.0.0"]:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(65535 if not count else 64)
        sockets.append(s)
    print("ready", flush=True)
    while True:
        asyncio.run(asyncio.sleep(3600))


async def banner(port):
    async def greet(reader, writer):
        writer.write(b"220 kestrilo-bench\r\n")
        await writer.drain()
        await asyncio.sleep(10)
        writer.close()

    server = await asyncio.start_server(greet, "127.0.0.1", port, backlog=65535)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "stall":
        stall(int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    else:
        asyncio.run(banner(int(sys.argv[2])))
