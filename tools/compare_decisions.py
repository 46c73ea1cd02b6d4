#!/usr/bin/env python3
"""Runs two bx-auth builds on the same random snapshots and requests and
reports every answer that differs.

usage: compare_decisions.py OLD_BX_AUTH NEW_BX_AUTH [rounds] [seed]

Each round writes a random snapshot (records of every kind, with wildcards,
alternations, repeated users, and lines no writer makes: tabs, carriage
returns, NUL and other control bytes, lower-case letters, very long tokens)
and a file of random requests (users of the snapshot and others, every
access, topics a broker never sends included), then compares, byte for
byte, `check --json`, `explain --requests --json` and `diff --requests
--json` against the previous round's snapshot. Exit status 0 when every
output matched, 1 otherwise."""
import json
import os
import random
import subprocess
import sys
import tempfile

WORDS = ["logs", "public", "private", "feed", "states", "actions", "run", "news", "line1", "x", "a.b", "{1}", "{0}",
         "*", "+", "#", "", "\u00e9t\u00e9", "internal", "deploys", "T1"]


def pattern(rng):
    parts = []
    for _ in range(rng.randint(1, 4)):
        r = rng.random()
        if r < 0.15:
            parts.append("*")
        elif r < 0.25:
            parts.append("{" + ",".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3))) + "}")
        else:
            parts.append(rng.choice(WORDS))
    return ".".join(parts)


SERVICE = [["brixview", "R", "feed"], ["brixview", "R", "states"], ["brixalert", "R", "logs"],
           ["brixalert", "R", "actions"], ["brixview", "R", "logs"], ["brixalert", "R", "heartbeat"]]


def topic(rng, root):
    if rng.random() < 0.75:
        parts = [root if part == "R" else part for part in rng.choice(SERVICE)]
        parts += [rng.choice(["public", "private", "news", "line1", "internal", "T1", "alice-01", "+", "#"])
                  for _ in range(rng.randint(0, 3))]
        return "/".join(parts)
    parts = [rng.choice(["brixview", "brixalert", "other", ""]), root]
    for _ in range(rng.randint(0, 5)):
        parts.append(rng.choice(WORDS + ["+", "#", "feed", "states", "actions", "logs", "response"]))
    return "/".join(parts)


def junk(rng):
    raw = bytes(rng.randrange(256) for _ in range(rng.randint(0, 40)))
    return raw.replace(b"\n", b" ")


def snapshot(rng, users):
    out = []
    if rng.random() < 0.8:
        out.append(b"TS 1700000000")
    for _ in range(rng.randint(0, 120)):
        user = rng.choice(users).encode()
        r = rng.random()
        sep = rng.choice([b" ", b" ", b" ", b"\t", b"  ", b"\r"])
        if r < 0.3:
            line = b"F " + user + b"".join(sep + pattern(rng).encode() for _ in range(rng.randint(0, 6)))
        elif r < 0.45:
            line = b"X " + user + b"".join(sep + pattern(rng).encode() for _ in range(rng.randint(0, 3)))
        elif r < 0.55:
            line = b"R " + rng.choice([b"1", b"2", b"4", b"-1", b"3", b"x", b"99999999999"]) + b" " + \
                topic(rng, rng.choice(["+", "0a1b2c3d"])).encode() + b" " + pattern(rng).encode() + \
                rng.choice([b"", b" public", b" publicx", b" public extra"])
        elif r < 0.65:
            line = b"S " + user + b"".join(sep + topic(rng, "+").encode() for _ in range(rng.randint(0, 4)))
        elif r < 0.85:
            line = b"K " + user + b" " + rng.choice([b"k1", b"k2", b"k3"]) + rng.choice([b"", b" extra"])
        elif r < 0.9:
            line = rng.choice([b"f lower", b"#comment", b"", b" F lead", b"F", b"K", b"R 1 a", b"X", b"TS",
                               b"F x\x00hidden more", b"Q what", b"F " + b"y" * rng.randint(1000, 70000)])
        else:
            line = rng.choice([b"F ", b"X ", b"K ", b"S ", b"R "]) + junk(rng)
        out.append(line)
    rng.shuffle(out)
    text = b"\n".join(out)
    if rng.random() < 0.7:
        text += rng.choice([b"\n", b"\r\n"])
    return text


def requests(rng, users):
    lines = []
    for _ in range(rng.randint(20, 120)):
        request = {"access": rng.choice(["read", "write", "subscribe"]),
                   "topic": topic(rng, rng.choice(["0a1b2c3d", "ffffffff", "+"]))}
        if rng.random() < 0.9:
            request["user"] = rng.choice(users)
            if rng.random() < 0.8:
                request["login_answer"] = {"features": " ".join(pattern(rng) for _ in range(rng.randint(0, 3))),
                                           "topic_id": rng.choice(["T1", "alice-01", "x"])}
        lines.append(json.dumps(request))
    return "\n".join(lines) + "\n"


def run(binary, args):
    done = subprocess.run([binary] + args, capture_output=True, timeout=60)
    return done.returncode, done.stdout, done.stderr.replace(binary.encode(), b"BX")


def main():
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    rng = random.Random(seed)
    folder = tempfile.mkdtemp(prefix="bx_compare_")
    differing = 0
    answers = 0
    previous = os.path.join(folder, "previous.txt")
    open(previous, "wb").write(b"")
    for round_number in range(rounds):
        users = ["alice", "bob", "ops", "plugin_key_one", "plugin_key_two", "u" + str(rng.randint(0, 9))]
        path = os.path.join(folder, "snapshot.txt")
        open(path, "wb").write(snapshot(rng, [u for u in users if u]))
        request_path = os.path.join(folder, "requests.jsonl")
        open(request_path, "w").write(requests(rng, users))
        commands = [
            ["check", path, "--json"],
            ["check", path, "--against", previous, "--json"],
            ["explain", "--snapshot", path, "--server-id", "0a1b2c3d", "--protected-prefix", "brixview/feed/internal",
             "--requests", request_path, "--json"],
            ["diff", previous, path, "--requests", request_path, "--server-id", "0a1b2c3d", "--json"],
        ]
        for args in commands:
            a, b = run(old, args), run(new, args)
            answers += a[1].count(b"\n")
            if a != b:
                differing += 1
                print("round %d differs: %s" % (round_number, " ".join(args[:1])))
                print("  old:", a[0], a[1][:400], a[2][:200])
                print("  new:", b[0], b[1][:400], b[2][:200])
        os.replace(path, previous)
    print("%d rounds, %d commands, %d output lines compared, %d differing" % (rounds, rounds * 4, answers, differing))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
