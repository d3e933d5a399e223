#!/usr/bin/env python3
"""One POP3 session with Python's poplib, for comparison with the tarnwick client.

Logs in with USER/PASS, retrieves messages FIRST..LAST with RETR (poplib gives each
as a list of lines, which is dropped), quits, and prints one JSON line:
{"seconds": connect-to-quit wall time, "messages": n, "bytes": octets received}.
"""
import argparse
import json
import poplib
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--last", type=int, required=True)
    args = parser.parse_args()
    with open(args.password_file, encoding="utf-8") as f:
        password = f.readline().rstrip("\r\n")

    received = 0
    start = time.perf_counter()
    session = poplib.POP3(args.host, args.port, timeout=60)
    session.user(args.user)
    session.pass_(password)
    for number in range(args.first, args.last + 1):
        _, _, octets = session.retr(number)
        received += octets
    session.quit()
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "messages": args.last - args.first + 1, "bytes": received}))


if __name__ == "__main__":
    main()
