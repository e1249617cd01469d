#!/usr/bin/env python3
"""A loopback IP-information endpoint that behaves well or badly on purpose.

The first path segment picks the behaviour, so a test points its API base at
http://127.0.0.1:<port>/<mode>/api and the query goes to /<mode>/api/ip.
Prints the chosen port on its first line, then serves until killed.
"""
import json
import os
import socket
import socketserver
import struct
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/json"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.split("/")
        mode = parts[1] if len(parts) > 1 else ""
        arg = parts[2] if len(parts) > 2 else ""
        peer = self.client_address[0]
        if mode == "ok":
            self.send_body(200, json.dumps({
                "ip": peer, "score": 0.25, "quality": "high", "country": "Iceland",
                "countryCode": "IS", "city": "Reykjavik", "timezone": "Atlantic/Reykjavik",
                "extra": {"ignored": True}}))
        elif mode == "echo":
            # What the request carried: the Authorization header, the Host header, the path.
            answer = {"ip": peer, "timezone": self.headers.get("Host", ""), "country": self.path}
            if self.headers.get("Authorization") is not None:
                answer["city"] = self.headers["Authorization"]
            self.send_body(200, json.dumps(answer))
        elif mode == "status":
            self.send_body(int(arg), json.dumps({"ip": peer}) if arg != "204" else b"")
        elif mode == "empty":
            self.send_body(200, b"")
        elif mode == "array":
            self.send_body(200, json.dumps([{"ip": peer}]))
        elif mode == "scalar":
            self.send_body(200, " \"just text\" \n")
        elif mode == "types":
            self.send_body(200, json.dumps({"ip": 5, "score": "0.5", "city": None,
                                            "quality": ["x"]}))
        elif mode == "negative":
            self.send_body(200, '{"ip":"1.2.3.4","score":-2}')
        elif mode == "garbage":
            self.send_body(200, '{"ip": "1.2.3.4"} trailing')
        elif mode == "latin1":
            self.send_body(200, b'{"city":"M\xfcnchen"}', "application/json; charset=ISO-8859-1")
        elif mode == "utf16":
            self.send_body(200, b"\xff\xfe" + '{"city":"Kyiv"}'.encode("utf-16-le"),
                           "application/json; charset=latin1")
        elif mode == "badutf8":
            self.send_body(200, b'{"city":"a\xffb"}')
        elif mode == "big":
            self.send_body(200, '{"city":"' + "x" * (2 * 1024 * 1024) + '"}')
        elif mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/ok/api/ip")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif mode == "stall":
            time.sleep(3600)
        elif mode == "slowbody":
            body = b'{"ip":"1.2.3.4"}' + b" " * 64
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.flush()
            for byte in body:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(0.1)
        elif mode == "reset":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ip\":")
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            os.close(self.connection.detach())  # a real close, so the peer sees the reset
        else:
            self.send_body(404, "{}")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are the point of several modes


def main():
    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    server = Server((host, 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
