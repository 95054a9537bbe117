#!/usr/bin/python3
"""A wormhole peer built on the reference Python library, for interop tests.

It takes or allocates a code, prints {"code": ...} as the first line of
stdout, sends the bytes of --send as one message, writes the one message it
receives to --receive-to, closes, and prints what it saw as a second line:
{"verifier": hex, "versions": the peer's app versions, "received": length}.
"""
import argparse
import json
import sys

from twisted.internet import defer, task

import wormhole


@defer.inlineCallbacks
def run(reactor, args):
    watchdog = reactor.callLater(args.timeout, lambda: (print("peer timed out", file=sys.stderr),
                                                        reactor.stop()))
    w = wormhole.create(args.appid, args.relay, reactor, versions=json.loads(args.versions))
    if args.code:
        w.set_code(args.code)
    else:
        w.allocate_code()
    code = yield w.get_code()
    print(json.dumps({"code": code}), flush=True)
    verifier = yield w.get_verifier()
    versions = yield w.get_versions()
    with open(args.send, "rb") as f:
        w.send_message(f.read())
    received = yield w.get_message()
    with open(args.receive_to, "wb") as f:
        f.write(received)
    yield w.close()
    print(json.dumps({"verifier": verifier.hex(), "versions": versions,
                      "received": len(received)}), flush=True)
    if watchdog.active():
        watchdog.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    parser.add_argument("--appid", required=True)
    parser.add_argument("--versions", default="{}")
    parser.add_argument("--code")
    parser.add_argument("--send", required=True)
    parser.add_argument("--receive-to", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    task.react(lambda reactor: run(reactor, args))


if __name__ == "__main__":
    main()
