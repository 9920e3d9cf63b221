#!/usr/bin/python3
"""ferrow's host build against real HTTP clients: curl, and h11 as a strict
HTTP/1.1 parser of every response. The server runs as the service of a store
on a disk image (the kernel's own store code), its pages through the host
build of gsh; everything stays on 127.0.0.1.

    ferrow_host.py            all groups
    ferrow_host.py GROUP...   some of them

The default page's digest is worked out here from its nine lines.
"""

import hashlib
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import h11

BUILD = os.environ.get("KEST_BUILD", os.path.join(os.path.dirname(__file__), "../../build"))
FERROW = os.path.join(BUILD, "host", "ferrow-host")
GSH = os.path.join(BUILD, "host", "gsh-host")
ROOT = os.environ.get("KEST_ROOT", os.path.join(os.path.dirname(__file__), "../.."))

DEFAULT_PAGE = (
    "<!doctype html>\n"
    "<html>\n"
    '<head><meta charset="utf-8"><title>Kestrin \u2014 ferrow</title></head>\n'
    "<body>\n"
    "<h1>Kestrin \u2014 ferrow is serving</h1>\n"
    "<p>This default page was created by ferrow at startup, in its own web root\n"
    "(<code>default/www/index.html</code>). Replace it to serve your own site.</p>\n"
    "</body>\n"
    "</html>\n").encode()

CONF_CANARY = "conf-canary-%08x" % random.getrandbits(32)
CODE_CANARY = "code-canary-%08x" % random.getrandbits(32)
HTML = "text/html; charset=utf-8"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def blob(n, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


FILES = {
    "server.conf": f"port = 80\n# {CONF_CANARY}\n".encode(),
    "default/www/a b": blob(1000, 1),
    "default/www/X.CSS": b"body { color: red }\n",
    "default/www/ext/t.html": b"<p>t</p>\n",
    "default/www/ext/t.css": b"p {}\n",
    "default/www/ext/t.js": b"let t;\n",
    "default/www/ext/t.png": blob(64, 2),
    "default/www/ext/t.txt": b"plain\n",
    "default/www/ext/noext": b"raw\n",
    "default/www/size/zero": b"",
    "default/www/size/s32768": blob(32768, 3),
    "default/www/size/s40000": blob(40000, 4),
    "default/www/x.gsh": f'<? secret = "{CODE_CANARY}" ?><p>rendered x <? print(len(secret)) ?></p>\n'.encode(),
    "default/www/my page.gsh": b"<? print(1) ?>",
    "default/www/run.gsh": b"<? dump() ?>",
    "default/www/dyn/exit3.gsh": b"partial<? exit(3) ?>",
    "default/www/dyn/exit256.gsh": b"fine<? exit(256) ?>",
    "default/www/dyn/fault.gsh": b"<? fault() ?>",
    "default/www/dyn/emit.gsh": b"<? emit(40000) ?>",
    "default/www/dyn/loop.gsh": b"<? l = [0,1,2,3,4,5,6,7,8,9] ?><? for a in l { for b in l { for c in l {"
                                b" for d in l { for e in l { for f in l { x = 1 } } } } } } ?>",
    "default/www/dyn/bad.gsh": b"<? print(1 ?>",
}
with open(os.path.join(ROOT, "mnt", "fw-hello.gsh"), "rb") as f:
    FILES["default/www/hello.gsh"] = f.read()
with open(os.path.join(ROOT, "mnt", "fw-db.gsh"), "rb") as f:
    FILES["default/www/db.gsh"] = f.read()


class Client:
    """What the groups need of a running ferrow: its port, and its logs."""

    port = 0

    def log(self, name):
        raise NotImplementedError

    def wait_log(self, name, line, timeout=5):
        """The log once it holds line (ferrow writes it after the response)."""
        end = time.time() + timeout
        text = None
        while time.time() < end:
            text = self.log(name)
            if text is not None and line in text.splitlines():
                return text
            time.sleep(0.05)
        raise AssertionError(f"{name} lacks {line!r}:\n{text}")

    def raw(self, data, pause=None):
        """Sends data (a list of pieces, with pause seconds between them), reads to EOF."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            for i, piece in enumerate(data if isinstance(data, list) else [data]):
                if i and pause:
                    time.sleep(pause)
                s.sendall(piece)
            out = b""
            while True:
                b = s.recv(65536)
                if not b:
                    return out
                out += b

    def curl(self, target, *opts):
        r = subprocess.run(["curl", "-s", "--path-as-is", "-o", "-", "-w", "\n%{http_code}", *opts,
                            f"http://127.0.0.1:{self.port}{target}"], capture_output=True, timeout=60)
        body, _, code = r.stdout.rpartition(b"\n")
        return int(code), body


def seed_tree(root, files=None):
    """The fixtures as a folder tree, as ferrow-host seed takes them."""
    for name, data in (files or FILES).items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


class Server(Client):
    """ferrow-host serving a fresh store on a free loopback port."""

    def __init__(self, gsh=GSH):
        self.dir = tempfile.mkdtemp(prefix="ferrow-host-")
        self.disk = os.path.join(self.dir, "data.img")
        seed = os.path.join(self.dir, "seed")
        seed_tree(seed)
        subprocess.run([FERROW, "seed", self.disk, seed], check=True)
        self.port = free_port()
        self.proc = subprocess.Popen([FERROW, "serve", self.disk, "--bind", str(self.port), "--gsh", gsh],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = b""
        ready = threading.Event()

        def pump():
            for line in self.proc.stdout:
                self.output += line
                if line == b"ferrow: listening\n":
                    ready.set()
        threading.Thread(target=pump, daemon=True).start()
        check(ready.wait(10), f"ferrow did not start: {self.output!r}")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def log(self, name):
        r = subprocess.run([FERROW, "cat", self.disk, "logs", name], capture_output=True)
        return r.stdout.decode(errors="replace") if r.returncode == 0 else None


def parse(raw, method=b"GET"):
    """The response as h11 reads it: (status, headers, body); h11 refuses anything malformed."""
    c = h11.Connection(our_role=h11.CLIENT)
    c.send(h11.Request(method=method, target="/", headers=[("Host", "t")]))
    c.send(h11.EndOfMessage())
    c.receive_data(raw)
    c.receive_data(b"")
    status, headers, body = None, {}, b""
    while True:
        e = c.next_event()
        if isinstance(e, h11.Response):
            status = e.status_code
            headers = {k.decode().lower(): v.decode() for k, v in e.headers}
        elif isinstance(e, h11.Data):
            body += e.data
        elif isinstance(e, h11.EndOfMessage):
            return status, headers, body
        elif e is h11.NEED_DATA:
            raise AssertionError("h11: response ended early")


def get(srv, target, method="GET", extra=b"", body=b""):
    req = f"{method} {target} HTTP/1.1\r\nHost: t\r\n".encode() + extra + b"\r\n" + body
    return parse(srv.raw(req), method.encode())


# ---- groups ----

def group_default_page(srv):
    status, h, body = get(srv, "/")
    check(status == 200 and h["content-type"] == HTML, f"/: {status} {h}")
    check(hashlib.sha256(body).hexdigest() == hashlib.sha256(DEFAULT_PAGE).hexdigest(), "default page differs")
    check(h["connection"] == "close" and h["server"] == "ferrow", f"headers {h}")
    status, h, body = get(srv, "/", "HEAD")
    check(status == 200 and h["content-length"] == str(len(DEFAULT_PAGE)) and body == b"", f"HEAD / {h}")
    r = subprocess.run(["curl", "-s", "-I", f"http://127.0.0.1:{srv.port}/"], capture_output=True, timeout=30)
    check(f"Content-Length: {len(DEFAULT_PAGE)}".encode() in r.stdout, f"curl -I: {r.stdout!r}")
    code, body = srv.curl("/")
    check(code == 200 and body == DEFAULT_PAGE, "curl /")
    srv.wait_log("access.log", "HEAD / 200")


def group_methods(srv):
    status, h, body = get(srv, "/", "PUT")
    check(status == 405 and h["allow"] == "GET, HEAD, POST" and body == b"<h1>405 Method Not Allowed</h1>",
          f"PUT: {status} {h} {body!r}")
    code, _ = srv.curl("/", "-X", "PUT")
    check(code == 405, "curl -X PUT")
    srv.wait_log("error.log", "405 / method-not-allowed")
    # A bare "GET" line, through socat as a plain TCP client.
    r = subprocess.run(["socat", "-t", "5", "-", f"TCP:127.0.0.1:{srv.port}"], input=b"GET\r\n\r\n",
                       capture_output=True, timeout=30)
    status, h, body = parse(r.stdout)
    check(status == 400 and body == b"<h1>400 Bad Request</h1>", f"bare GET: {r.stdout!r}")
    srv.wait_log("error.log", "400 - malformed-request-line")


def group_paths(srv):
    cases = ["/../server.conf", "/%2e%2e/server.conf", "/%20../server.conf", "/%20../%20../server.conf",
             "/..%20/..%20/server.conf", "/a/%20/../x", "/x.gsh/%20", "/a//b", "/%00", "/my%20page.gsh",
             "/.%20/server.conf", "/%09../server.conf"]
    for t in cases:
        code, body = srv.curl(t)
        check(code in (400, 403), f"{t}: {code}")
        check(CONF_CANARY.encode() not in body, f"{t} showed server.conf")
        status, _, body = get(srv, t)  # and h11 on the same answer
        check(status == code and CONF_CANARY.encode() not in body, f"{t} by h11: {status}")
    srv.wait_log("error.log", "403 /%20../%20../server.conf path-traversal")
    srv.wait_log("error.log", "400 /my%20page.gsh bad-path")
    srv.wait_log("error.log", "400 /%00 bad-path")
    code, body = srv.curl("/a%2")
    check(code == 400, "/a%2")
    srv.wait_log("error.log", "400 /a%2 bad-percent-encoding")
    # The page's source never leaves: with and without a trailing blank it renders.
    a = get(srv, "/x.gsh%20")
    b = get(srv, "/x.gsh")
    check(a[0] == b[0] == 200 and a[2] == b[2] and f"rendered x {len(CODE_CANARY)}".encode() in a[2], f"x.gsh: {a} {b}")
    check(CODE_CANARY.encode() not in a[2] + b[2], "the page's code was served")


def group_files(srv):
    status, h, body = get(srv, "/a%20b")
    check(status == 200 and body == FILES["default/www/a b"], "/a%20b")
    status, h, body = get(srv, "/X.CSS")
    check(h["content-type"] == "application/octet-stream" and body == FILES["default/www/X.CSS"], "X.CSS")
    types = {"t.html": HTML, "t.css": "text/css", "t.js": "text/javascript", "t.png": "image/png",
             "t.txt": "text/plain; charset=utf-8", "noext": "application/octet-stream"}
    for name, t in types.items():
        status, h, body = get(srv, "/ext/" + name)
        check(status == 200 and h["content-type"] == t and body == FILES["default/www/ext/" + name], name)
    for name in ("zero", "s32768", "s40000"):
        want = FILES["default/www/size/" + name]
        status, h, body = get(srv, "/size/" + name)
        check(status == 200 and hashlib.sha256(body).digest() == hashlib.sha256(want).digest()
              and h["content-length"] == str(len(want)), f"{name}: {status} {h} {len(body)}")
        code, cbody = srv.curl("/size/" + name)
        check(code == 200 and cbody == want, f"curl {name}")
        status, h, body = get(srv, "/size/" + name, "HEAD")
        check(h["content-length"] == str(len(want)) and body == b"", f"HEAD {name}")
    srv.wait_log("access.log", "GET /size/s40000 200")
    code, _ = srv.curl("/nope")
    check(code == 404, "404")
    srv.wait_log("error.log", "404 /nope not-found")


def group_slow(srv):
    # A POST announcing 100 bytes and sending 20 is answered after the time-out.
    t0 = time.time()
    resp = srv.raw(b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + b"x" * 20)
    took = time.time() - t0
    check(parse(resp, b"POST")[0] == 200 and 1.8 <= took <= 5, f"slow POST took {took:.2f} s")
    # One byte every 1.5 s: after its eighth receive it is answered as it stands;
    # a client that came meanwhile waits in the queue and is served next.
    result = {}

    def trickle():
        t = time.time()
        data = b"GET / HTTP/1.1\r\nHost: t\r\n\r\n"
        with socket.create_connection(("127.0.0.1", srv.port), timeout=60) as s:
            out = b""
            for i in range(len(data)):
                try:
                    s.sendall(data[i:i + 1])
                except OSError:
                    break
                s.settimeout(1.5)
                try:
                    b = s.recv(65536)
                    if b:
                        out += b
                        break
                except socket.timeout:
                    pass
            s.settimeout(30)
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
        result["trickle"] = (out, time.time() - t, time.time())

    th = threading.Thread(target=trickle)
    th.start()
    time.sleep(2)
    waiter = get(srv, "/ext/t.txt")
    done = time.time()
    th.join(60)
    out, took, t_end = result["trickle"]
    check(parse(out)[0] == 400 and took <= 16, f"trickle: {out[:40]!r} after {took:.1f} s")
    check(waiter[0] == 200 and done >= t_end - 0.5, "the waiting client was not served after the trickle")
    srv.wait_log("error.log", "400 - malformed-request-line")


def group_pages(srv):
    status, h, body = get(srv, "/hello.gsh")
    check(status == 200 and h["content-type"] == HTML, f"hello {status}")
    check(b"Six times seven is 42" in body and b"&lt;Kestrin &amp; friends&gt;" in body, body.decode())
    check(all(f"<li>{w}</li>".encode() in body for w in ("alpha", "beta", "gamma")), "three items")
    status, h, body = get(srv, "/db.gsh")
    check(status == 200 and b"No rows." in body and b"no SQL server" in body, body.decode())
    status, h, body = get(srv, "/run.gsh?a=1&b=2")
    check(body == b"<pre>default/www/run.gsh tmp/gsh.ctx\nMETHOD GET\nQUERY a=1&amp;b=2\n</pre>", body)
    status, h, body = get(srv, "/run.gsh", "POST", b"Content-Length: 5\r\n", b"hello and more")
    check(body == b"<pre>default/www/run.gsh tmp/gsh.ctx\nMETHOD POST\nQUERY \nBODY hello\n</pre>", body)
    srv.wait_log("access.log", "POST /run.gsh 200")
    cases = [("/dyn/exit3.gsh", 500, "500 /dyn/exit3.gsh gsh-nonzero-exit"),
             ("/dyn/exit256.gsh", 200, "GET /dyn/exit256.gsh 200"),
             ("/dyn/fault.gsh", 500, "500 /dyn/fault.gsh gsh-nonzero-exit"),
             ("/dyn/loop.gsh", 500, "500 /dyn/loop.gsh gsh-nonzero-exit"),
             ("/dyn/bad.gsh", 500, "500 /dyn/bad.gsh gsh-nonzero-exit"),
             ("/dyn/emit.gsh", 200, "200 /dyn/emit.gsh gsh-output-truncated")]
    for target, want, line in cases:
        status, h, body = get(srv, target)
        check(status == want, f"{target}: {status}")
        srv.wait_log("access.log" if line.startswith("GET") else "error.log", line)
        if target.endswith("emit.gsh"):
            check(len(body) == 32768 and h["content-length"] == "32768", f"emit: {len(body)}")
        if want == 500:
            check(body == b"<h1>500 Internal Server Error</h1>", f"{target} body {body[:60]!r}")
    status, h, body = get(srv, "/x.gsh", "HEAD")
    check(status == 200 and body == b"" and int(h["content-length"]) > 0, "HEAD of a page")


def group_no_gsh(_):
    with Server(gsh="/nonexistent/gsh") as srv:
        status, h, body = get(srv, "/hello.gsh")
        check(status == 502 and body == b"<h1>502 Bad Gateway</h1>", f"no gsh: {status}")
        srv.wait_log("error.log", "502 /hello.gsh gsh-exec-failed")


GROUPS = {"default_page": group_default_page, "methods": group_methods, "paths": group_paths,
          "files": group_files, "slow": group_slow, "pages": group_pages, "no_gsh": group_no_gsh}


def main(argv):
    names = argv[1:] or list(GROUPS)
    failed = 0
    with Server() as srv:
        for n in names:
            try:
                GROUPS[n](srv)
                print(f"ok   {n}")
            except AssertionError as e:
                failed += 1
                print(f"FAIL {n}: {e}")
        log = srv.log("access.log") or ""
        print("access.log lines:", len(log.splitlines()))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
