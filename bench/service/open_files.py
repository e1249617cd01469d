#!/usr/bin/env python3
"""A new client's wait and the log's length with more idle connections than descriptors.

    bench/service/open_files.py [--idle 1100] [--limit 1024] [--service PATH]

Starts kestrilo-service under an open-file limit of --limit (soft and hard, as a system's
default), opens --idle connections that never send a byte, then times one GET /api/ip on a new
connection (given up after 15 s) and counts the log lines written meanwhile.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--idle", type=int, default=1100)
    parser.add_argument("--limit", type=int, default=1024)
    parser.add_argument("--service", default=os.path.join(
        os.environ.get("BUILD", os.path.join(ROOT, "build")), "bin", "kestrilo-service"))
    args = parser.parse_args()

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.idle + 64
    if hard != resource.RLIM_INFINITY and hard < wanted:
        sys.exit("this needs %d open files of its own; the hard limit is %d" % (wanted, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))

    with tempfile.TemporaryDirectory() as work:
        log_path = os.path.join(work, "log")
        with open(log_path, "w") as log:
            service = subprocess.Popen(
                ["prlimit", "--nofile=%d:%d" % (args.limit, args.limit), args.service,
                 "--listen", "127.0.0.1", "--port", "0", "--data-dir", os.path.join(work, "data")],
                stdout=log, stderr=subprocess.STDOUT)
        try:
            port = None
            for _ in range(300):
                match = re.search(r'"event":"listening".*"port":(\d+)', open(log_path).read())
                if match:
                    port = int(match.group(1))
                    break
                time.sleep(0.05)
            if port is None:
                sys.exit("the service did not start:\n" + open(log_path).read())
            lines_at_start = len(open(log_path).read().splitlines())

            idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(args.idle)]
            time.sleep(0.5)
            started = time.monotonic()
            status = "no answer within 15 s"
            client = socket.create_connection(("127.0.0.1", port))
            client.settimeout(15)
            client.sendall(b"GET /api/ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            try:
                first = client.recv(64)
                if first:
                    status = first.split(b"\r\n")[0].decode()
            except socket.timeout:
                pass
            waited = time.monotonic() - started
            time.sleep(1)
            lines = len(open(log_path).read().splitlines()) - lines_at_start
            print("%d idle connections under a limit of %d files: new client %s after %.1f ms; "
                  "%d log lines beyond the start lines in %.1f s (%s)"
                  % (args.idle, args.limit, status, waited * 1000, lines,
                     time.monotonic() - started, load()))
            for s in idle:
                s.close()
            client.close()
        finally:
            service.terminate()
            service.wait(timeout=15)


if __name__ == "__main__":
    main()
