#!/usr/bin/python3
"""An FTP server on loopback that misbehaves on purpose, for the upload tests.

Each user (password "clave") has a home of its own under --root and one behaviour. The
faults strike the first STOR of each path only, so that the next try of the same file shows
whether the client sends it whole again:
  normal   a plain server
  stor550  refuses the STOR with "550 Permission denied."
  drop     after --limit bytes of a STOR, drops the control and data connections
  slow     after --limit bytes of a STOR, stops reading and never answers (a stall)
  full     after --limit bytes of a STOR, fails the write with "No space left on device"
           (426), keeping the partial file, as a full disk does
  lento    takes every upload at --rate bytes per second
  norename refuses RNTO onto a file that exists ("550 ... exists"), as some servers do
A second port (--mute-port-file) accepts connections and never says a word.
Ports are taken free from the system and written to the port files.
"""
import argparse
import errno
import os
import socket
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, _FileReadWriteError
from pyftpdlib.servers import FTPServer

USERS = ("normal", "stor550", "drop", "slow", "full", "lento", "norename")
# (user, path) of every STOR that has had its fault.
FAULTED = set()


class FaultDTP(DTPHandler):
    limit = 65536
    rate = 1 << 20

    def __init__(self, sock, cmd_channel):
        user = getattr(cmd_channel, "username", "") or ""
        # "lento" reads a twentieth of its rate every 50 ms, into a small buffer: a steady
        # slow link rather than bursts.
        self.paced = user == "lento"
        super().__init__(sock, cmd_channel)
        if self.paced:
            self.ac_in_buffer_size = max(1024, self.rate // 20)
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            except OSError:
                pass

    def _resume(self):
        if not self._closed:
            self.add_channel(events=self.ioloop.READ)

    def _mode(self):
        # The data connection opens before its STOR arrives: ask the command channel now.
        if not getattr(self.cmd_channel, "fault_this_stor", False):
            return ""
        return getattr(self.cmd_channel, "username", "") or ""

    def readable(self):
        if self.receive and self._mode() == "slow" and self.tot_bytes_received >= self.limit:
            return False
        return super().readable()

    def handle_read(self):
        mode = self._mode()
        if self.receive and self.tot_bytes_received >= self.limit:
            if mode == "drop":
                cmd = self.cmd_channel
                self.file_obj.close()
                self.socket.close() if self.socket else None
                cmd.socket.close() if cmd.socket else None
                cmd.close()
                return
            if mode == "full":
                try:
                    raise _FileReadWriteError(OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)))
                except _FileReadWriteError:
                    self.handle_error()
                return
        super().handle_read()
        if self.paced and self.receive and not self._closed:
            self.del_channel()
            self.ioloop.call_later(0.05, self._resume, _errback=self.handle_error)

    handle_read_event = handle_read


class FaultHandler(FTPHandler):
    dtp_handler = FaultDTP

    def ftp_STOR(self, file, mode="w"):
        key = (self.username, file)
        self.fault_this_stor = key not in FAULTED and self.username not in (
            "normal", "lento", "norename")
        if self.fault_this_stor:
            FAULTED.add(key)
            if self.username == "stor550":
                self.respond("550 Permission denied.")
                return
        return super().ftp_STOR(file, mode)

    def ftp_RNTO(self, path):
        if self.username == "norename" and os.path.exists(path):
            self._rnfr = None
            self.respond("550 Rename failed: destination file exists.")
            return
        return super().ftp_RNTO(path)


def mute_listener(port_file):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    held = []
    while True:
        conn, _ = s.accept()
        held.append(conn)  # kept open, never answered


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--mute-port-file", required=True)
    ap.add_argument("--limit", type=int, default=65536)
    ap.add_argument("--rate", type=int, default=1 << 20)
    args = ap.parse_args()
    FaultDTP.limit = args.limit
    FaultDTP.rate = args.rate
    auth = DummyAuthorizer()
    for user in USERS:
        home = os.path.join(args.root, user)
        os.makedirs(home, exist_ok=True)
        auth.add_user(user, "clave", home, perm="elradfmwMT")
    FaultHandler.authorizer = auth
    FaultHandler.passive_ports = None
    FaultHandler.timeout = 600
    server = FTPServer(("127.0.0.1", 0), FaultHandler)
    server.max_cons = 64
    threading.Thread(target=mute_listener, args=(args.mute_port_file,), daemon=True).start()
    port = server.socket.getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
