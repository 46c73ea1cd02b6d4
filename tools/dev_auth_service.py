#!/usr/bin/env python3
"""Development auth service for local use with the plugin.

Answers the two requests the plugin makes:

  POST /internal/auth       {"username": ..., "password": ..., "address": ...}
                            200 with the user's "features", "topic_id",
                            "scope_sid" and "publish_sid" (those it has),
                            401 for an unknown user or a wrong password
  GET  /internal/server_id  200 {"server_id": "<8 lowercase hex digits>"}

Users live in a JSON file that holds only salted scrypt hashes of their
passwords; `set-user` adds or updates one, reading the password from a prompt
on a terminal, else from the first line of stdin. A new users file gets a
random server identity, which `set-user` prints; `serve` refuses a file
without one, since the plugin then cannot tell this broker's topics from
another's. The file is read again whenever it changes. Passwords and request
bodies are never logged, and what clients sent is logged escaped. Every
answer is HTTP/1.0 and closes the connection; a connection that stays idle
longer than its time-out is closed, and at most a fixed number are served at
once (the rest wait), with fewer password hashes computed at once.

  dev_auth_service.py serve --users FILE [--host 127.0.0.1] [--port 8765]
        [--connection-timeout 10] [--max-connections 32]
  dev_auth_service.py set-user --users FILE NAME [--features "a b"]
        [--topic-id T] [--scope-sid S] [--publish-sid P] [--password-stdin]
  dev_auth_service.py set-server-id --users FILE 0a1b2c3d

Not for production: it has no TLS, no rate limiting and no audit trail.
"""

import argparse
import base64
import getpass
import hashlib
import hmac
import http.server
import json
import os
import re
import secrets
import sys
import tempfile
import threading

SESSION_FIELDS = ("features", "topic_id", "scope_sid", "publish_sid")
SERVER_ID_FORM = re.compile(r"^[0-9a-f]{8}$")
# Values travel to the plugin as plain JSON strings that it reads without
# unescaping, so they may hold no quote, backslash or control character.
PLAIN_VALUE = re.compile(r'^[^"\\\x00-\x1f]*$')
MAX_BODY = 64 * 1024
# Each scrypt hash takes 16 MiB; this many run at once, whatever the number
# of connections.
CONCURRENT_HASHES = 4

SCRYPT_N, SCRYPT_R, SCRYPT_P, SCRYPT_LEN = 2 ** 14, 8, 1, 32


def hash_password(password, salt=None):
    salt = salt if salt is not None else secrets.token_bytes(16)
    digest = hashlib.scrypt(password.encode("utf-8"), salt=salt, n=SCRYPT_N, r=SCRYPT_R,
                            p=SCRYPT_P, dklen=SCRYPT_LEN)
    return "scrypt${}${}${}${}${}".format(SCRYPT_N, SCRYPT_R, SCRYPT_P,
                                          base64.b64encode(salt).decode("ascii"),
                                          base64.b64encode(digest).decode("ascii"))


HASHING = threading.BoundedSemaphore(CONCURRENT_HASHES)


def verify_password(password, stored):
    try:
        scheme, n, r, p, salt_text, digest_text = stored.split("$")
        if scheme != "scrypt":
            return False
        salt = base64.b64decode(salt_text, validate=True)
        expected = base64.b64decode(digest_text, validate=True)
        with HASHING:
            digest = hashlib.scrypt(password.encode("utf-8"), salt=salt, n=int(n), r=int(r),
                                    p=int(p), dklen=len(expected), maxmem=256 * 1024 * 1024)
    except (ValueError, TypeError, AttributeError, MemoryError):
        return False
    return hmac.compare_digest(digest, expected)


# Compared against when the user is unknown, so that an unknown name costs as
# much time as a wrong password.
DUMMY_HASH = hash_password(secrets.token_hex(16))


def load_users_file(path):
    with open(path, "r", encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict) or not isinstance(data.get("users", {}), dict):
        raise ValueError("{}: expected an object with a \"users\" object".format(path))
    server_id = data.get("server_id", "")
    if not isinstance(server_id, str) or (server_id and not SERVER_ID_FORM.match(server_id)):
        raise ValueError("{}: server_id must be 8 lowercase hex digits".format(path))
    return data


def require_server_id(path, data):
    if not data.get("server_id"):
        raise ValueError("{}: no server_id; set one with set-server-id".format(path))
    return data


def save_users_file(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=".users-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=2, sort_keys=True)
            f.write("\n")
        os.chmod(temp, 0o600)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


class UserStore:
    """The users file, read again when its modification time changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.mtime = None
        self.data = {"users": {}}
        self.reload_if_changed()

    def reload_if_changed(self):
        with self.lock:
            try:
                mtime = os.stat(self.path).st_mtime_ns
                if mtime != self.mtime:
                    self.data = require_server_id(self.path, load_users_file(self.path))
                    self.mtime = mtime
            except (OSError, ValueError) as error:
                # Keep serving what was read last; say why once per change.
                if self.mtime != "broken":
                    log("cannot read users file: {}".format(error))
                    self.mtime = "broken"
            return self.data


def log(text):
    sys.stderr.write("dev-auth: {}\n".format(text))
    sys.stderr.flush()


def shown(value):
    """What a client sent, quoted and escaped for the log: a line break or a
    terminal control sequence in it cannot forge or hide log lines."""
    return ascii(value)


class AuthHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "dev-auth"
    sys_version = ""

    def log_message(self, format, *args):
        # The default would log request lines only; we log our own summaries.
        pass

    def answer(self, status, document):
        body = json.dumps(document).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path != "/internal/server_id":
            self.answer(404, {"error": "not found"})
            return
        server_id = self.server.store.reload_if_changed().get("server_id", "")
        if not server_id:
            self.answer(404, {"error": "no server_id configured"})
            return
        self.answer(200, {"server_id": server_id})

    def do_POST(self):
        if self.path != "/internal/auth":
            self.answer(404, {"error": "not found"})
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self.answer(411, {"error": "length required"})
            return
        if length < 0 or length > MAX_BODY:
            self.answer(413, {"error": "body too large"})
            return
        try:
            request = json.loads(self.rfile.read(length).decode("utf-8"))
            username, password = request["username"], request["password"]
            address = request.get("address", "")
            if not isinstance(username, str) or not isinstance(password, str):
                raise ValueError
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            self.answer(400, {"error": "bad request"})
            return
        users = self.server.store.reload_if_changed().get("users", {})
        user = users.get(username)
        stored = user.get("password") if isinstance(user, dict) else None
        accepted = verify_password(password, stored or DUMMY_HASH) and stored is not None
        shown_address = shown(address) if isinstance(address, str) and address else "-"
        log("login {} from {}: {}".format(shown(username), shown_address,
                                           "accepted" if accepted else "refused"))
        if not accepted:
            self.answer(401, {"error": "unauthorized"})
            return
        self.answer(200, {k: user[k] for k in SESSION_FIELDS if isinstance(user.get(k), str)})


class BoundedServer(http.server.ThreadingHTTPServer):
    """Serves at most `max_connections` connections at once; further ones
    wait in the listen queue until one ends. Each connection's socket has a
    time-out, so an idle client cannot hold its place for ever."""

    daemon_threads = True

    def __init__(self, address, handler, max_connections, connection_timeout):
        self.slots = threading.BoundedSemaphore(max_connections)
        self.connection_timeout = connection_timeout
        super().__init__(address, handler)

    def process_request(self, request, client_address):
        self.slots.acquire()
        try:
            request.settimeout(self.connection_timeout)
            super().process_request(request, client_address)
        except BaseException:
            self.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()


def serve(args):
    if args.max_connections < 1 or args.connection_timeout <= 0:
        raise ValueError("--max-connections and --connection-timeout must be positive")
    require_server_id(args.users, load_users_file(args.users))
    store = UserStore(args.users)
    server = BoundedServer((args.host, args.port), AuthHandler, args.max_connections,
                           args.connection_timeout)
    server.store = store
    log("listening on {}:{} with users from {}".format(args.host, args.port, args.users))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


def read_new_password(from_stdin):
    """The password from the first line of stdin when asked to or when stdin
    is not a terminal (piped in), else from a prompt, asked twice."""
    try:
        if from_stdin or not sys.stdin.isatty():
            line = sys.stdin.readline()
            if not line:
                raise ValueError("no password on stdin")
            password = line.rstrip("\r\n")
        else:
            password = getpass.getpass("Password: ")
            if getpass.getpass("Repeat: ") != password:
                raise ValueError("the passwords differ")
    except (EOFError, KeyboardInterrupt):
        raise ValueError("no password given")
    if not password:
        raise ValueError("empty password refused")
    return password


def open_or_new(path):
    """The users file, or a new one with a random server identity."""
    if os.path.exists(path):
        return load_users_file(path), False
    return {"server_id": secrets.token_hex(4), "users": {}}, True


def set_user(args):
    for name in ("features", "topic_id", "scope_sid", "publish_sid"):
        value = getattr(args, name)
        if value is not None and not PLAIN_VALUE.match(value):
            raise SystemExit("{} may not hold quotes, backslashes or control characters".format(name))
    if not args.username or not PLAIN_VALUE.match(args.username):
        raise SystemExit("bad username")
    data, created = open_or_new(args.users)
    users = data.setdefault("users", {})
    user = users.get(args.username, {})
    user["password"] = hash_password(read_new_password(args.password_stdin))
    for name in SESSION_FIELDS:
        value = getattr(args, name)
        if value is not None:
            if value == "" and args.clear_empty:
                user.pop(name, None)
            else:
                user[name] = value
    users[args.username] = user
    save_users_file(args.users, data)
    print("stored {} in {}".format(args.username, args.users))
    if created:
        print("new users file: server_id {}".format(data["server_id"]))
    return 0


def set_server_id(args):
    if not SERVER_ID_FORM.match(args.server_id):
        raise SystemExit("server_id must be 8 lowercase hex digits")
    data, _ = open_or_new(args.users)
    data["server_id"] = args.server_id
    save_users_file(args.users, data)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="Development auth service for the broker plugin.")
    commands = parser.add_subparsers(dest="command", required=True)

    p = commands.add_parser("serve", help="answer the plugin's requests")
    p.add_argument("--users", required=True, help="users file (JSON)")
    p.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8765, help="port (default 8765)")
    p.add_argument("--connection-timeout", type=float, default=10.0,
                   help="seconds a connection may stay idle (default 10)")
    p.add_argument("--max-connections", type=int, default=32,
                   help="connections served at once; more wait (default 32)")
    p.set_defaults(run=serve)

    p = commands.add_parser("set-user", help="add or update a user; the password is prompted for")
    p.add_argument("--users", required=True)
    p.add_argument("username")
    p.add_argument("--features", help='space-separated features, e.g. "* feed.private"')
    p.add_argument("--topic-id", dest="topic_id")
    p.add_argument("--scope-sid", dest="scope_sid")
    p.add_argument("--publish-sid", dest="publish_sid")
    p.add_argument("--clear-empty", action="store_true",
                   help="an empty value removes the field instead of storing an empty string")
    p.add_argument("--password-stdin", action="store_true",
                   help="read the password from the first line of stdin (also done when stdin "
                        "is not a terminal)")
    p.set_defaults(run=set_user)

    p = commands.add_parser("set-server-id", help="set the identity answered at /internal/server_id")
    p.add_argument("--users", required=True)
    p.add_argument("server_id")
    p.set_defaults(run=set_server_id)

    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (ValueError, OSError) as error:
        # One line and a non-zero exit for every bad input or file.
        raise SystemExit("dev_auth_service: {}".format(error))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
