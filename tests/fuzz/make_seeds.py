#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into tests/fuzz/corpus/<target>/.

Each seed is a small, valid (or deliberately odd) input in the target's input
format, described at the top of the target's source. Run it again after
changing a format: it rewrites the seeds it names and leaves the other files
of a directory alone (those named by their SHA-1 are the minimized corpus of
a long run, committed beside the seeds).
"""
import hashlib
import os
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, seeds):
    directory = os.path.join(ROOT, target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds:
        if isinstance(data, str):
            data = data.encode("latin-1")
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def b(*values):
    return bytes(values)


# ---- header_list: flags, fold width, block, empty line, name, value, param, param value
write("header_list", [
    ("http", b(3, 0) + b"Content-Type: text/html; charset=UTF-8\r\nX-Test:value\r\nX-Test :other\r\n\r\n"
             b"X-New\r\nsome words here\r\ncharset\r\nutf-8\r\n"),
    ("folded", b(1, 20) + b"Subject: part one\r\n\tpart two\r\n  part three\r\nB: x\r\n y\r\n\r\n"
               b"Subject\r\na long value made of many short words that fold\r\nname\r\n\"quoted; value\"\r\n"),
    ("mime", b(2, 78) + b"Content-Disposition: attachment; filename=\"a b.txt\"; size=12\r\n"
             b"content-type: multipart/mixed; boundary=\"=_x\"\r\n\r\n"
             b"Content-Type\r\ntext/plain; a=1; b=\"2;3\"\r\nb\r\nnew value\r\n"),
    ("nofold", b(4, 5) + b"A: 1\r\n continuation without unfolding\r\nA: 2\r\nno colon\r\n:empty name\r\n\r\n"
               b"A\r\nx, y, z\r\nq\r\n\\\"\r\n"),
])

# ---- uri: the URL
write("uri", [
    ("full", "http://us:pw@host:8080/a/b/doc.html?x=1&y=2#frag"),
    ("ipv6", "https://[::1]:443/x/y?q#f"),
    ("relative_protocol", "//host/x"),
    ("relative", "/dir/page.php?q=1"),
    ("backslashes", "ftp://a@b@[fe80::1]:21/p\\q?r\\s#t"),
    ("query_only", "http://host?key=value"),
    ("redirect_back", "/login?next=http://other/x"),
    ("default_ports", "HTTPS://host:443/x"),
    ("password_only", "http://:secret@host/"),
])

# ---- url_codec: encodings byte, then the text
write("url_codec", [
    ("params", b(0) + b"a b&c=d"),
    ("percent", b(0) + b"100% %41 %zz %4"),
    ("utf8", b(0) + "Zürich é€😀".encode("utf-8")),
    ("latin1_source", b(4) + b"Z\xfcrich"),
    ("unicode_escapes", b(0) + b"%u00E9%uD83D%uDE00%u12%UZZZZ+plus"),
    ("utf16_source", b(12) + "a é".encode("utf-16-le") + b"\x00\xd8"),
    ("url", b(0) + b"http://host/a b/c+d.html?q=a b#frag"),
    ("ascii_bytes", b(10) + b"\x7f\x80\xff<>\"{}|\\^[]`"),
])

# ---- dates: seven bytes of a date, then the text
DATE_PREFIX = b(0x07, 0xD0, 10, 20, 12, 30, 45)
write("dates", [(hashlib.md5(t.encode("latin-1")).hexdigest()[:10], DATE_PREFIX + t.encode("latin-1")) for t in [
    "Sun, 06 Nov 1994 08:49:37 GMT",
    "Sunday, 06-Nov-94 08:49:37 GMT",
    "Sun Nov  6 08:49:37 1994",
    "2024-05-01T10:20:30.250+02:00",
    "2024-05-01",
    "06 Nov 1994 8.49.37 PM +0100",
    "Wed, 09 Jun 2021 10:18:14 GMT",
    "Mon, 01 Jan 2024 12:00:00 EST",
    "Thu, 01 Jan 1880 10:00:00 +0200",
    "06 M\xc4RZ 1994 08:49:37 CEST",
    "Wed, 09-Jun-69 10:18:14 GMT",
]])

# ---- cookies: source URL choice, request URL choice, Set-Cookie lines
write("cookies", [
    ("basic", b(0, 0) + b"SID=abc; Path=/; HttpOnly\nb=2; Domain=.example.com; Max-Age=100\n"
              b"c=3; Expires=Wed, 09 Jun 2041 10:18:14 GMT; Secure\n__Host-id=1; Secure; Path=/\n"),
    ("paths", b(1, 3) + b"a=1; Path=/a\nb=2; Path=/a/b\nc=3\nd=4; Path=relative\n"),
    ("replace_and_delete", b(2, 2) + b"x=1\nx=2\ny=1; Max-Age=0\nz=1; Max-Age=-5; Expires=Wed, 09 Jun 2041 10:18:14 GMT\n"),
    ("public_suffix", b(8, 8) + b"a=1; Domain=co.uk\nb=2; Domain=example.co.uk\nc=3; domain=EXAMPLE.CO.UK:80\n"),
    ("prefixes", b(1, 1) + b"__Secure-a=1; Secure\n__Secure-b=2\n__Host-c=3; Secure; Path=/; Domain=www.example.com\n"
                 b"e=\"quoted\"; SameSite=Lax; Path=\"/x\"\n"),
    ("own_urls", b(0x80, 0x80) + b"http://sub.example.org/a/b/c\nhttp://example.org/a/\nk=v; Domain=example.org; Path=/a\n"),
])

# ---- auth: user, password, method, target, WWW-Authenticate values
write("auth", [
    ("basic_digest", "user\npass\nGET\n/dir/index.html\nBasic realm=\"a,b\", charset=UTF-8\n"
                     "Digest realm=\"r\", nonce=\"abc\", qop=\"auth,auth-int\", algorithm=SHA-256, opaque=\"o\"\n"),
    ("sess_userhash", "u\xc3\xa9\np\nPOST\n/x\nDigest realm=\"x\", nonce=\"n\", algorithm=MD5-sess, userhash=true\n"),
    ("several", "user\n\nGET\n/\nNegotiate, Basic realm=\"x\", Digest realm=\"y\", nonce=\"z\", NTLM\n"
                "Bearer abc==, Basic realm=\"q\\\"uoted\"\n"),
    ("stale", "a\nb\nGET\n/p?q\nDigest realm=\"r\", nonce=\"1\", stale=true, qop=auth\n"),
    ("latin1", "J\xfcrg\nsecret\nGET\n/\nBasic realm=\"r\", charset=ISO-8859-1\n"),
])

# ---- header_models: flags (bit 0 request), header lines
write("header_models", [
    ("response", b(0) + b"Content-Type: text/html\r\nContent-Length: 12\r\nContent-Range: bytes 0-499/1234\r\n"
                 b"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: 0\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                 b"WWW-Authenticate: Basic realm=\"x\"\r\nLocation: /x\r\nAccept-Ranges: bytes\r\n"),
    ("response_xml", b(0) + b"Content-Type: text/xml\r\nContent-Range: bytes */1234\r\nExpires: -1\r\n"
                     b"Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\"\r\nCache-control: no-cache\r\n"),
    ("request", b(1) + b"Host: h\r\nRange: bytes=0-99,200-,-50\r\nAccept: */*\r\nContent-Type: text/xml\r\n"
                b"User-Agent: x\r\nX-HTTP-Method-Override: HEAD\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
    ("expires_date", b(0) + b"Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\nDate: 2024-05-01T10:20:30Z\r\nETag: \"x\"\r\n"),
])


# ---- http_response
def http_free(options, reply, segment=0):
    return b(0, segment, options) + reply


def http_framed(flags, segment, mode, status, chunking, reason, headers, body):
    return (b(flags | 1, segment, mode, status, chunking) + reason + b"\n" + b"".join(h + b"\n" for h in headers)
            + b"\n" + body)


write("http_response", [
    ("json", http_free(0, b"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                          b"Content-Length: 32\r\n\r\n{\"city\":\"Zurich\",\"country\":\"CH\"}")),
    ("chunked", http_free(0, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n", 7)),
    ("until_close", http_free(0, b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it until the close")),
    ("multipart", http_free(0, b"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                               b"--b\r\npart\r\n--b--\r\nafter")),
    ("gzip", http_free(0, b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 30\r\n\r\n"
                          + zlib.compress(b"compressed text")[:30])),
    ("redirect_auth", http_free(3, b"HTTP/1.1 302 Found\r\nLocation: http://h/next\r\nContent-Length: 0\r\n\r\n"
                                   b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n"
                                   b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 2\r\n\r\nok")),
    ("interim", http_free(0, b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")),
    ("proxy_tunnel", http_free(24, b"HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")),
    ("framed_length", http_framed(0, 0, 0, 0, 0, b"OK", [b"Server: x", b"Set-Cookie: a=1; Path=/"], b"hello world")),
    ("framed_chunked", http_framed(0, 3, 1, 0, 0xE5, b"OK", [b"Connection: keep-alive"], b"chunked body text " * 4)),
    ("framed_multipart", http_framed(0, 0, 2, 0, 0, b"OK", [], b"--B0undary\r\npart one\r\n--B0undary\r\n")),
    ("framed_gzip", http_framed(4, 5, 0, 0, 0, b"OK", [], b"some text that is compressed")),
    ("framed_deflate_chunked", http_framed(4, 0, 1, 0, 0x41, b"OK", [], b"deflated and chunked")),
    ("framed_html", http_framed(16, 0, 8, 0, 0, b"OK", [],
                                b"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
                                b"</head><body>Z\xc3\xbcrich</body></html>")),
    ("framed_xml", http_framed(16, 0, 12, 0, 0, b"OK", [], b"<?xml version='1.0' encoding='ISO-8859-1'?><a>\xfc</a>")),
    ("framed_error", http_framed(0, 0, 0, 16, 0, b"Not Found", [b"WWW-Authenticate: Basic realm=\"r\""], b"error body")),
    ("framed_redirect", http_framed(0, 0, 1, 8, 0, b"Moved", [b"Location: /elsewhere"], b"moved")),
    ("framed_head", http_framed(2, 0, 0, 0, 0, b"OK", [], b"body not read for HEAD")),
])

# ---- socks: flags, largest receive, the proxy's bytes
write("socks", [
    ("v5_connect_ipv4", b(0x42, 0) + b(5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 80) + b"HTTP"),
    ("v5_auth_name", b(0x46, 3) + b(5, 2, 1, 0, 5, 0, 0, 3, 4) + b"host" + b(0, 80)),
    ("v5_connect_ipv6", b(0x22, 0) + b(5, 0, 5, 0, 0, 4) + bytes(16) + b(0, 80) + b"data"),
    ("v5_refused", b(0x02, 0) + b(5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0)),
    ("v5_no_method", b(0x02, 0) + b(5, 255)),
    ("v4_connect", b(0x00, 0) + b(0, 90, 0, 0, 0, 0, 0, 0) + b"rest"),
    ("v4a_rejected", b(0x01, 1) + b(0, 91, 0, 0, 0, 0, 0, 0)),
    ("v5_bind_listen", b(0x52, 0) + b(5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 4, 56, 5, 0, 0, 3, 9) + b"localhost" + b(18, 52)),
    ("v4_bind_listen", b(0x11, 0) + b(0, 90, 4, 56, 127, 0, 0, 1, 0, 90, 0, 0, 127, 0, 0, 2)),
    ("v5_silent", b(0x82, 0) + b(5, 0)),
])

# ---- socks_datagram: unknown-as-IPv6 flag, buffer size, the datagram
write("socks_datagram", [
    ("ipv4", b(0, 64) + b(0, 0, 0, 1, 192, 0, 2, 1, 0, 53) + b"payload"),
    ("name", b(1, 8) + b(0, 0, 0, 3, 3) + b"abc" + b(0x12, 0x34) + b"xyz"),
    ("ipv6", b(1, 16) + b(0, 0, 0, 4, 0x20, 1, 0x0D, 0xB8) + bytes(11) + b(1, 0, 53) + b"p"),
    ("fragment", b(0, 64) + b(0, 0, 1, 1, 192, 0, 2, 1, 0, 53) + b"frag"),
    ("long_name", b(0, 4) + b(0, 0, 0, 3, 255) + b"n" * 255 + b(0, 8) + b"payload"),
    ("unknown_type", b(1, 32) + b(0, 0, 0, 9) + bytes(18) + b"u"),
    ("short", b(0, 64) + b(0, 0, 0)),
])

# ---- json: flags (bit 0 ISO 8859-1), the text
write("json", [
    ("location", b(0) + b"{\"city\":\"Z\\u00fcrich\",\"country\":\"CH\",\"n\":[1,-0.5e+3,true,false,null,"
                        b"{\"a\":\"\\ud83d\\ude00\"}]}"),
    ("latin1_comments", b(1) + b"[\"\xe9t\xe9\", /* c */ 12 // x\n]"),
    ("nesting", b(0) + b"[" * 40 + b"{}" + b"]" * 40),
    ("escapes", b(0) + b"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\uD800x\""),
    ("numbers", b(0) + b"[0,-0,1e400,-1E-400,123456789012345678901234567890,0.1]"),
    ("bom", b(0) + b"\xef\xbb\xbf{\"a\":{\"b\":[]}} trailing"),
])

# ---- tor_control: flags, largest receive, password line, Tor's bytes
write("tor_control", [
    ("success", b(0, 0) + b"pass\n250 OK\r\n250 OK\r\n"),
    ("data_and_refusal", b(0, 3) + b"pass\n250-PROTOCOLINFO 1\r\n250+data\r\nline\r\n.\r\n250 OK\r\n"
                                   b"552 Unrecognized signal\r\n"),
    ("wrong_password", b(1, 0) + b"p\"w\\\n515 Authentication failed: Password did not match HashedControlPassword "
                                 b"value from configuration\r\n"),
    ("echo_password", b(0, 0) + b"hunter2\n551 Invalid hexadecimal encoding: hunter2\r\n"),
    ("events_then_ok", b(0, 1) + b"pass\n250 OK\r\n650 SIGNAL NEWNYM\r\n250 OK\r\n"),
    ("null_login", b(0, 0) + b"\n250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250-VERSION Tor=\"0.4.8.9\"\r\n"
                             b"250 OK\r\n250 OK\r\n650 NOTICE x\r\n250 OK\r\n"),
    ("cookie_offered", b(1, 7) + b"\n250-PROTOCOLINFO 1\r\n250-AUTH METHODS=COOKIE,SAFECOOKIE,HASHEDPASSWORD "
                                 b"COOKIEFILE=\"/nonexistent/control.authcookie\"\r\n250 OK\r\n"),
    ("password_wanted", b(0, 0) + b"\n250-PROTOCOLINFO 1\r\n250-AUTH METHODS=HASHEDPASSWORD\r\n250 OK\r\n"),
    # Conversations: steps 0 a command, 1 GETINFO circuit-status, 2 an event.
    ("conversation", b(2, 0) + b(0, 1, 2, 2) + b"\n"
                     b"650 STREAM 5 NEW 0 example.com:80 SOURCE_ADDR=127.0.0.1:4444 PURPOSE=USER\r\n"
                     b"250-version=0.4.8.9\r\n250 OK\r\n"
                     b"250+circuit-status=\r\n1 BUILT $AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA~a,"
                     b"$BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB~exit BUILD_FLAGS=NEED_CAPACITY PURPOSE=GENERAL\r\n"
                     b".\r\n250 OK\r\n650 STREAM 5 SUCCEEDED 1 example.com:80\r\n"),
    ("router_status", b(3, 3) + b(1, 0, 2) + b"\n250+circuit-status=\r\n"
                      b"r exit AAAA BBBB 2024-01-01 00:00:00 192.0.2.1 9001 0\r\n..dot\r\n.\r\n250 OK\r\n"
                      b"552 Unrecognized key\r\n650-STREAM 1 CLOSED 2 x:1 REASON=\"a\\\"b\"\r\n650 OK\r\n"),
])

# ---- settings: flags (bit 0 readable by the group, bit 1 writable by it), the file
write("settings", [
    ("full", b(0) + b"# exitwatch\n[exitwatch]\nControlPassword = abcd-efgh\nGeoServiceHost=geo.example.org\r\n"
                    b"GeoServiceToken=0123456789abcdef\n; done\n"),
    ("open_file", b(1) + b"GeoServiceHost=h\nControlPassword=\n"),
    ("open_secret", b(1) + b"GeoServiceToken=t\n"),
    ("odd_lines", b(0) + b"  =x\nkey\n ControlPassword=a=b\nControlPassword=later\n\tGeoServiceHost\t=\t h \t\n"),
    ("bad_password", b(0) + b"ControlPassword=a\rb\n"),
    ("writable", b(2) + b"TorSocksAddress=127.0.0.1:9150\nGeoServiceHost=h\n"),
    ("addresses", b(0) + b"TorSocksAddress=[::1:2:3:4:5:6:7]:9050\nTorControlAddress=a..b:9051\n"),
    ("socket", b(0) + b"TorControlAddress=unix:/run/tor/control\nTorSocksAddress=[1::2:]:9050\n"),
])


# ---- geo_database: 16 bytes of an address, then a MaxMind-format database,
# written by the tests' own writer (Debian's libmaxmind-db-writer-perl).
def geo_database(description):
    import json
    import subprocess
    import tempfile
    writer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "write_geo_database.pl")
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "seed.mmdb")
        subprocess.run(["perl", writer, path], input=json.dumps(description).encode(), check=True)
        with open(path, "rb") as f:
            return f.read()


def city(name, region, code, country):
    return {"city": {"names": {"en": name}}, "subdivisions": [{"names": {"en": region}}],
            "country": {"iso_code": code, "names": {"en": country}}}


V4_11 = bytes(12) + b(127, 0, 0, 11)
V6_1 = bytes(15) + b(1)
write("geo_database", [
    ("cities", V4_11 + geo_database({"type": "GeoLite2-City", "epoch": 1796083200, "networks": [
        ["127.0.0.11/32", city("Z\u00fcrich", "Z\u00fcrich", "CH", "Switzerland")],
        ["127.0.0.12/32", city("S\u00e3o Paulo", "S\u00e3o Paulo", "BR", "Brazil")],
        ["127.0.1.0/24", {"country": {"iso_code": "SE", "names": {"en": "Sweden"}}}],
        ["::1/128", city("\u00c5re", "J\u00e4mtland", "SE", "Sweden")]]})),
    ("ipv6", V6_1 + geo_database({"type": "dbip-city-lite", "epoch": 0, "networks": [
        ["::1/128", city("Den Haag", "Zuid-Holland", "NL", "Netherlands")],
        ["2001:db8::/32", city("x\u001b[2J", "\u0085", "X\u0000", "y" * 300)]]})),
    ("types", V4_11 + geo_database({"type": "Test", "epoch": 253402300800, "types": {"en": "uint32"},
                                    "networks": [["127.0.0.11/32", {"city": {"names": {"en": 5}}}]]})),
])
