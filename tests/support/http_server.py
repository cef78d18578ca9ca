#!/usr/bin/env python3
"""Loopback HTTP server for the tests.

Serves the files of --root. A JSON --routes file may give special answers:
    {"/path": {"status": 404, "body": "text", "headers": {"X": "y"},
               "omit_length": true, "location": "/elsewhere", "body_file": "name"}}
Every request is appended to --log as "METHOD PATH" so tests can tell what was
fetched. The chosen port is printed on the first line of standard output.
"""
import argparse
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_handler(root, routes, log_path):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self):
            with open(log_path, "a") as log:
                log.write(f"{self.command} {self.path}\n")

        def answer(self, send_body):
            self.record()
            path = self.path.split("?", 1)[0]
            route = routes.get(path)
            if route is None:
                return self.serve_file(os.path.join(root, path.lstrip("/")), send_body)
            status = route.get("status", 200)
            if "body_file" in route:
                with open(os.path.join(root, route["body_file"]), "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode()
            self.send_response(status)
            if "location" in route:
                self.send_header("Location", route["location"])
            for key, value in route.get("headers", {}).items():
                self.send_header(key, value)
            if route.get("omit_length"):
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if send_body:
                self.wfile.write(body)

        def serve_file(self, fpath, send_body):
            if not os.path.isfile(fpath):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            size = os.path.getsize(fpath)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            if send_body:
                with open(fpath, "rb") as f:
                    while True:
                        chunk = f.read(1 << 20)
                        if not chunk:
                            break
                        self.wfile.write(chunk)

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--routes")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    routes = {}
    if args.routes:
        with open(args.routes) as f:
            routes = json.load(f)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args.root, routes, args.log))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
