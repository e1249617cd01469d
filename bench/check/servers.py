#!/usr/bin/env python3
"""Loopback fixtures of the check benchmark, each in one process.

servers.py stall <port>    stalled proxies: one socket on 0.0.0.0:<port> (inside the benchmark's
                           own network namespace it receives every 127.x.y.z) that accepts every
                           connection, reads what comes and never answers; a connection is
                           closed only when its peer closes it.
servers.py banner <port>   answer every connection with "220 kestrilo-bench"
servers.py mute <port>     a name server on 127.0.0.1:<port> (UDP) that reads every question
                           and never answers
servers.py sample <pid>    the most descriptors the process <pid> held at once, counted every
                           100 ms from outside it until it ends; the process given may be GNU
                           time, whose one child is then counted instead
Prints "ready" once listening (the servers), then runs until killed.
"""
import asyncio
import os
import resource
import selectors
import socket
import sys
import time


def raise_open_file_limit():
    """As many descriptors as the system lets this process have: it holds one for every stalled
    connection of every checker, and the next checker's connections arrive while the last one's
    are still being closed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    with open("/proc/sys/fs/nr_open") as nr_open:
        most = int(nr_open.read())
    for limit in (most, hard):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            return
        except (ValueError, OSError):
            continue


def stall(port):
    raise_open_file_limit()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(65535)
    listener.setblocking(False)
    selector = selectors.EpollSelector()
    selector.register(listener, selectors.EVENT_READ)
    print("ready", flush=True)
    while True:
        for key, _ in selector.select():
            if key.fileobj is listener:
                while True:
                    try:
                        conn, _ = listener.accept()
                    except BlockingIOError:
                        break
                    except OSError as error:
                        # Out of descriptors: the connection waits in the backlog, stalled all
                        # the same, until a closed one makes room.
                        print("accept: %s" % error, file=sys.stderr, flush=True)
                        time.sleep(0.01)
                        break
                    conn.setblocking(False)
                    selector.register(conn, selectors.EVENT_READ)
                continue
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                selector.unregister(key.fileobj)
                key.fileobj.close()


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


def mute(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", port))
    print("ready", flush=True)
    while True:
        server.recv(65536)


def sample(pid):
    target = pid
    most = 0
    while os.path.exists("/proc/%d" % pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
                found = children.read().split()
            if found:
                target = int(found[0])
            most = max(most, len(os.listdir("/proc/%d/fd" % target)))
        except OSError:
            pass
        time.sleep(0.1)
    print(most, flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "stall":
        stall(int(sys.argv[2]))
    elif sys.argv[1] == "sample":
        sample(int(sys.argv[2]))
    elif sys.argv[1] == "mute":
        mute(int(sys.argv[2]))
    else:
        asyncio.run(banner(int(sys.argv[2])))
