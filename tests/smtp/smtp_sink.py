#!/usr/bin/python3
"""A mail sink on loopback for the alert tests (aiosmtpd).

Every message taken is written to --dir as <n>.eml: two lines "X-Sobre-De: <sender>" and
"X-Sobre-Para: <rcpt>,<rcpt>" with the envelope, then the message as received. A recipient
whose address begins with "rechazo" is refused with 550, as a real server refuses an unknown
mailbox. The port is taken free from the system and written to --port-file.
"""
import argparse
import asyncio
import itertools
import os
import socket

from aiosmtpd.smtp import SMTP


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = itertools.count(1)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("rechazo"):
            return "550 5.1.1 Destinatario rechazado"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = next(self.count)
        path = os.path.join(self.folder, "%d.eml" % n)
        head = "X-Sobre-De: %s\r\nX-Sobre-Para: %s\r\n" % (
            envelope.mail_from, ",".join(envelope.rcpt_tos))
        with open(path + ".tmp", "wb") as f:
            f.write(head.encode() + envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sink = Sink(args.dir)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(sink, hostname="qv-sink", enable_SMTPUTF8=True), sock=sock))
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
