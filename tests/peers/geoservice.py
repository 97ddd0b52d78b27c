#!/usr/bin/env python3
"""A stand-in IP-geolocation service for the integration tests.

Listens on a loopback address only and answers GET /?token=<14 lowercase hex
digits> with the behaviour chosen by the token. Every answer is written byte
by byte as below (no Date or Server header), always with "Connection: close",
and the connection is closed after it. Python's standard library only.

  token           behaviour        answer
  00000000000001  city-country     200, JSON {"city":"Berlin","country":"DE"}
  00000000000002  no-city          200, JSON {"country":"DE"}
  00000000000003  country-null     200, JSON {"city":"Berlin","country":null}
  00000000000004  country-number   200, JSON {"city":"Berlin","country":49}
  00000000000005  non-ascii        200, JSON {"city":"München","country":"DE"}
                                   (raw UTF-8)
  00000000000006  outside-bmp      200, JSON {"city":"Berlin 🐻","country":"DE"}
                                   (U+1F43B, raw UTF-8)
  00000000000007  html             200, an HTML page (text/html)
  00000000000008  not-found        404, JSON {"error":"not found"}
  00000000000009  server-error     500, text "internal error\n"
  0000000000000a  empty            200, JSON content type, empty body
  0000000000000b  array            200, JSON [{"city":"Berlin","country":"DE"}]
  0000000000000c  stall            nothing at all until --stall-seconds have
                                   passed or the client closed, then a close
  0000000000000d  close-mid-body   200, Content-Length of the whole
                                   city-country body, only its first 16 bytes,
                                   then a close
  0000000000000e  no-charset       200, "Content-Type: application/json"
                                   without charset, the non-ascii body
  0000000000000f  by-source        200, JSON city and country of the request's
                                   source address (see below)
  00000000000010  escaped          200, JSON {"city":"M\\u00fcnchen","country":"DE"}
                                   (ASCII only: the u-umlaut as an escape)
  00000000000011  escaped-outside-bmp
                                   200, JSON {"city":"Berlin \\ud83d\\udc3b","country":"DE"}
                                   (ASCII only: U+1F43B as an escaped
                                   surrogate pair)
  00000000000012  forbidden        403, JSON {"error":"forbidden"} (as services
                                   answer a token they refuse, or a Tor exit)
  00000000000013  rate-limited     429, JSON {"error":"too many requests"}

  any other well-formed token      403, JSON {"error":"unknown token"}
  no, several or malformed tokens  400, JSON {"error":"invalid token"}
  a path other than /              404, JSON {"error":"no such path"}
  a method other than GET          405, JSON {"error":"method not allowed"}

JSON answers carry "Content-Type: application/json; charset=utf-8" unless
said otherwise.

by-source: the source address is looked up in the map: the lines of
--map-file, then the --map arguments, each "ADDRESS CITY... COUNTRY" (the
first word is the address, the last the country, the words between, joined
by one blank, the city; a later entry wins; '#' starts a comment line). An
address not in the map gets city "Exitville-<last number of the address>"
and country "ZZ", so 127.0.0.11 is "Exitville-11".

Each request is logged to --log as one line:
  <source address> <source port> <behaviour> <request line>
with bytes outside printable ASCII in the request line written as \\xHH,
and to --header-log (when given) with its header fields:
  <source address> <source port> <Name>: <value> | <Name>: <value> ...
"""

import argparse
import ipaddress
import json
import re
import select
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CITY_COUNTRY = b'{"city":"Berlin","country":"DE"}'
NON_ASCII = '{"city":"München","country":"DE"}'.encode("utf-8")
HTML = (b"<!DOCTYPE html>\n<html><head><title>Welcome</title></head>"
        b"<body><p>Nothing to see here.</p></body></html>\n")
JSON_TYPE = "application/json; charset=utf-8"

# token -> (behaviour, status, content type, body); a status of None marks a
# behaviour written by its own method.
TOKENS = {
    "00000000000001": ("city-country", 200, JSON_TYPE, CITY_COUNTRY),
    "00000000000002": ("no-city", 200, JSON_TYPE, b'{"country":"DE"}'),
    "00000000000003": ("country-null", 200, JSON_TYPE, b'{"city":"Berlin","country":null}'),
    "00000000000004": ("country-number", 200, JSON_TYPE, b'{"city":"Berlin","country":49}'),
    "00000000000005": ("non-ascii", 200, JSON_TYPE, NON_ASCII),
    "00000000000006": ("outside-bmp", 200, JSON_TYPE,
                       '{"city":"Berlin \U0001F43B","country":"DE"}'.encode("utf-8")),
    "00000000000007": ("html", 200, "text/html; charset=utf-8", HTML),
    "00000000000008": ("not-found", 404, JSON_TYPE, b'{"error":"not found"}'),
    "00000000000009": ("server-error", 500, "text/plain; charset=utf-8", b"internal error\n"),
    "0000000000000a": ("empty", 200, JSON_TYPE, b""),
    "0000000000000b": ("array", 200, JSON_TYPE, b"[" + CITY_COUNTRY + b"]"),
    "0000000000000c": ("stall", None, None, None),
    "0000000000000d": ("close-mid-body", None, None, None),
    "0000000000000e": ("no-charset", 200, "application/json", NON_ASCII),
    "0000000000000f": ("by-source", None, None, None),
    "00000000000010": ("escaped", 200, JSON_TYPE, b'{"city":"M\\u00fcnchen","country":"DE"}'),
    "00000000000011": ("escaped-outside-bmp", 200, JSON_TYPE,
                       b'{"city":"Berlin \\ud83d\\udc3b","country":"DE"}'),
    "00000000000012": ("forbidden", 403, JSON_TYPE, b'{"error":"forbidden"}'),
    "00000000000013": ("rate-limited", 429, JSON_TYPE, b'{"error":"too many requests"}'),
}

REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
           405: "Method Not Allowed", 429: "Too Many Requests", 500: "Internal Server Error"}
TOKEN_FORM = re.compile(r"[0-9a-f]{14}")


def answer_bytes(status, content_type, body, length=None):
    head = "HTTP/1.1 %d %s\r\n" % (status, REASONS[status])
    head += "Content-Type: %s\r\n" % content_type
    head += "Content-Length: %d\r\n" % (len(body) if length is None else length)
    head += "Connection: close\r\n\r\n"
    return head.encode("ascii") + body


def error_json(status, text):
    return answer_bytes(status, JSON_TYPE, json.dumps({"error": text}, separators=(",", ":")).encode("ascii"))


def printable(text):
    return "".join(c if 32 <= ord(c) < 127 and c != "\\" else "\\x%02x" % (ord(c) & 0xFF) for c in text)


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else sys.stderr

    def line(self, text):
        with self.lock:
            self.file.write(text + "\n")
            self.file.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A request line or header that does not come within this time is given
    # up, so a stuck client cannot hold a thread for ever.
    timeout = 30

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        # Requests are logged by do_GET and friends, one line each.
        pass

    def log_error(self, format, *args):  # noqa: A002
        self.server.log.line("%s %d error %s" % (self.client_address[0], self.client_address[1],
                                                 printable(format % args)))

    def log_request_line(self, behaviour):
        self.server.log.line("%s %d %s %s" % (self.client_address[0], self.client_address[1], behaviour,
                                              printable(self.requestline)))
        if self.server.header_log:
            fields = " | ".join("%s: %s" % (printable(k), printable(v)) for k, v in self.headers.items())
            self.server.header_log.line("%s %d %s" % (self.client_address[0], self.client_address[1], fields))

    def send_raw(self, data):
        self.close_connection = True
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        target = urllib.parse.urlsplit(self.path)
        if target.path != "/":
            self.log_request_line("no-such-path")
            self.send_raw(error_json(404, "no such path"))
            return
        tokens = [v for k, v in urllib.parse.parse_qsl(target.query, keep_blank_values=True) if k == "token"]
        if len(tokens) != 1 or not TOKEN_FORM.fullmatch(tokens[0]):
            self.log_request_line("invalid-token")
            self.send_raw(error_json(400, "invalid token"))
            return
        entry = TOKENS.get(tokens[0])
        if entry is None:
            self.log_request_line("unknown-token")
            self.send_raw(error_json(403, "unknown token"))
            return
        behaviour, status, content_type, body = entry
        self.log_request_line(behaviour)
        if status is not None:
            self.send_raw(answer_bytes(status, content_type, body))
        elif behaviour == "stall":
            self.stall()
        elif behaviour == "close-mid-body":
            self.send_raw(answer_bytes(200, JSON_TYPE, CITY_COUNTRY[:16], length=len(CITY_COUNTRY)))
        else:
            self.send_raw(self.by_source())

    def refuse_method(self):
        self.log_request_line("method-not-allowed")
        self.send_raw(error_json(405, "method not allowed"))

    do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = refuse_method

    def stall(self):
        # Waits without answering; a client that closes ends the wait early
        # so that its thread does not linger.
        self.close_connection = True
        deadline = time.monotonic() + self.server.stall_seconds
        conn = self.connection
        conn.settimeout(None)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([conn], [], [], min(left, 1.0))
            if readable:
                try:
                    if not conn.recv(4096):
                        return
                except OSError:
                    return

    def by_source(self):
        address = self.client_address[0]
        city, country = self.server.source_map.get(address, (None, None))
        if city is None:
            city, country = "Exitville-%s" % address.rsplit(".", 1)[-1], "ZZ"
        body = json.dumps({"city": city, "country": country}, ensure_ascii=False, separators=(",", ":"))
        return answer_bytes(200, JSON_TYPE, body.encode("utf-8"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def server_bind(self):
        # HTTPServer.server_bind names the server with socket.getfqdn(),
        # a reverse lookup that for an address outside /etc/hosts (any
        # 127.x.y.z but 127.0.0.1) asks the DNS server beyond loopback.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def parse_map_entry(line, where):
    words = line.split()
    if len(words) < 3:
        raise ValueError("%s: expected ADDRESS CITY... COUNTRY, got %r" % (where, line))
    ipaddress.ip_address(words[0])
    return words[0], (" ".join(words[1:-1]), words[-1])


def main():
    parser = argparse.ArgumentParser(description="A stand-in IP-geolocation service on loopback.")
    parser.add_argument("--address", default="127.0.0.1", help="an address of 127.0.0.0/8 to listen on")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", default="", help="file the request lines are appended to")
    parser.add_argument("--header-log", default="", help="file the requests' header fields are appended to")
    parser.add_argument("--stall-seconds", type=float, default=600.0)
    parser.add_argument("--map-file", default="", help='lines "ADDRESS CITY... COUNTRY"')
    parser.add_argument("--map", action="append", default=[], help='one "ADDRESS CITY... COUNTRY" entry')
    args = parser.parse_args()

    listen = ipaddress.ip_address(args.address)
    if listen.version != 4 or not listen.is_loopback:
        parser.error("refusing to listen on %s: only 127.0.0.0/8 is allowed" % args.address)
    source_map = {}
    if args.map_file:
        with open(args.map_file, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if line.strip() and not line.lstrip().startswith("#"):
                    key, value = parse_map_entry(line, "%s:%d" % (args.map_file, number))
                    source_map[key] = value
    for entry in args.map:
        key, value = parse_map_entry(entry, "--map")
        source_map[key] = value

    server = Server((args.address, args.port), Handler)
    server.log = Log(args.log)
    server.header_log = Log(args.header_log) if args.header_log else None
    server.stall_seconds = args.stall_seconds
    server.source_map = source_map
    server.log.line("listening on %s port %d" % (args.address, server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
