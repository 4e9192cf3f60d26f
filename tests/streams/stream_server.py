#!/usr/bin/env python3
"""Loopback internet-radio station for the tests and the demo.

Serves on 127.0.0.1, standard library only (plus `lame` or `ffmpeg` to encode
the tones once at start):

  /tone<F>.mp3            live MP3 stream (128 kbit/s) of a sine tone of F Hz,
                          paced at real time, forever; with "Icy-MetaData: 1"
                          the answer is "ICY 200 OK" with icy-metaint and
                          metadata blocks interleaved, otherwise plain HTTP/1.0.
  /chirp.mp3              the same with a rising chirp that repeats every
                          CHIRP_SECONDS: every moment of it sounds different, so
                          a recording shows where in the loop it is
  /timecode.mp3           live MP3 (128 kbit/s) that carries the wall clock: a
                          440 Hz hum with a 60 ms burst at every second of the
                          system clock, of 1000 + 125 * (second mod 16) Hz; the
                          station sends each moment when it is due on the system
                          clock (after the burst a new listener gets), so a
                          recording shows which second each part of it was sent
                          for, and a gap or a repeat shows to the millisecond
  /chirp.aac              the chirp as ADTS AAC (96 kbit/s), on a loop of its own
  /counter.wav            a live WAVE stream (44100 Hz, 16-bit stereo) whose
                          frames count up from 0 (left: bits 0-14, right: bits
                          15-29), so that a lost or repeated frame shows exactly
    Every stream takes:
      ?burst=S            seconds of audio sent at once on connect
      ?burstbytes=N       bytes sent at once on connect (default 65536, as
                          public servers give a new listener)
      ?clock=wall         (tones, chirps, counter) the stream follows the system
                          clock, as a station's source does: every listener hears
                          the same moment, the burst is the last bytes sent, cut
                          where they fall (not at a frame), and a listener that
                          connects again gets in its burst what it had before
      ?stallafter=S       stop sending after S seconds, keep the connection open
      ?closeafter=S       hang up after S seconds
      ?delay=S            wait S seconds before answering
      ?id=X               count the connections made with this id
  /close?after=N&tone=F   /tone<F>.mp3?closeafter=N
  /connections?id=X       the number of connections made with ?id=X, as text
  /drop?id=X              hangs up, from the server's side, every stream being
                          sent to a connection made with ?id=X (the station goes
                          on); answers how many
  /garbage.mp3            random bytes served as audio/mpeg at 16 KB/s, forever
  /page.html              a web page (text/html), kept open as HTTP/1.1 servers do
  /tone<F>.pls, .m3u      playlists pointing at /tone<F>.mp3 (absolute in .pls,
                          relative in .m3u)
  /evil.pls, /evil.m3u    playlists pointing at file:///etc/passwd
  /redirect?to=URL        302 to URL (default /tone440.mp3)
  /loop                   302 to itself, for ever (keeps its query)
  /stall                  reads the request and never answers
  anything else           404

Usage: stream_server.py [--port N] [--port-file FILE] [--verbose]
                        [--tls-cert PEM --tls-key PEM [--tls-port-file FILE]]
With --port 0 (the default) a free port is chosen; it is printed on stdout as
"PORT <n>" and written to --port-file. With a certificate the same station is
also served over HTTPS on a second free port ("TLSPORT <n>", --tls-port-file).
SIGTERM or SIGINT stops the server.
"""

import argparse
import http.server
import math
import os
import random
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import wave

RATE = 44100
FRAME_SAMPLES = 1152
FRAME_SECONDS = FRAME_SAMPLES / RATE
METAINT = 8192
AMPLITUDE = 0.5
BITRATE_KBPS = 128
BURST_BYTES = 64 * 1024
CHIRP_SECONDS = 10
CHIRP_LOW_HZ = 200
CHIRP_HIGH_HZ = 4000
# The time code: a loop of whole frames that is also whole seconds (1225 frames of 1152
# samples are 32 s at 44100 Hz), so that it lines up with the system clock's seconds.
TIMECODE_FRAMES = 1225
TIMECODE_CODES = 16
TIMECODE_BURST_S = 0.060
TIMECODE_BASE_HZ = 1000
TIMECODE_STEP_HZ = 125
TIMECODE_HUM_HZ = 440
TIMECODE_HUM = 2000
TIMECODE_PEAK = 16000
TIMECODE_KEY = -1
CHIRP_AAC_KEY = -2
AAC_FRAME_SAMPLES = 1024
AAC_BITRATE_KBPS = 96
WAV_CHUNK_FRAMES = 441  # 10 ms
SEND_TIMEOUT_S = 30
MAX_STALL_S = 3600
GARBAGE_BYTES_PER_S = 16000
PAGE_KEEPALIVE_S = 30

STOP = threading.Event()
VERBOSE = False
CONNECTIONS = {}
CONNECTIONS_LOCK = threading.Lock()
# The sockets streams are being sent to, by the id of their connection (for /drop).
ACTIVE = {}


def log(msg):
    if VERBOSE:
        sys.stderr.write("stream_server: %s\n" % msg)
        sys.stderr.flush()


class ToneLibrary:
    """Encodes each tone once into a loop of MP3 frames that repeats seamlessly.

    The loop is a whole number of frames that also holds a whole number of tone
    cycles, cut from the middle of a longer encoding made without the bit
    reservoir, so every frame decodes on its own and the junction is clean.
    """

    def __init__(self, workdir):
        self._dir = workdir
        self._lock = threading.Lock()
        self._loops = {}
        self._busy = {}

    def get(self, freq):
        """The loop of frames of a tone of `freq` Hz, of the chirp for freq 0, of the time
        code for TIMECODE_KEY, or of the chirp in AAC for CHIRP_AAC_KEY."""
        with self._lock:
            if freq in self._loops:
                return self._loops[freq]
            ev = self._busy.get(freq)
            owner = ev is None
            if owner:
                ev = self._busy[freq] = threading.Event()
        if not owner:
            ev.wait()
            with self._lock:
                return self._loops.get(freq)
        try:
            frames = self._encode(freq)
        except Exception as e:  # keep serving other tones
            sys.stderr.write("stream_server: cannot encode %d Hz: %s\n" % (freq, e))
            frames = None
        with self._lock:
            if frames:
                self._loops[freq] = frames
            del self._busy[freq]
        ev.set()
        return frames

    def _encode(self, freq):
        lead, tail = 8, 8
        peak = int(32767 * AMPLITUDE)
        frame_samples = AAC_FRAME_SAMPLES if freq == CHIRP_AAC_KEY else FRAME_SAMPLES
        if freq == TIMECODE_KEY:
            loop_frames = TIMECODE_FRAMES
            period = loop_frames * FRAME_SAMPLES

            def sample(n):
                k, i = divmod(n % period, RATE)  # second of the loop, sample in it
                u = i / RATE
                v = TIMECODE_HUM * math.sin(2 * math.pi * TIMECODE_HUM_HZ * u)
                if u < TIMECODE_BURST_S:
                    f = TIMECODE_BASE_HZ + TIMECODE_STEP_HZ * (k % TIMECODE_CODES)
                    v += TIMECODE_PEAK * math.sin(2 * math.pi * f * u)
                return v
        elif freq > 0:
            loop_frames = RATE // math.gcd(freq * FRAME_SAMPLES, RATE)
            step = 2 * math.pi * freq / RATE

            def sample(n):
                return peak * math.sin(step * n)
        else:
            # A chirp that rises through the loop and starts again: periodic
            # over the loop, so the lead and the tail are its own end and start.
            loop_frames = int(round(CHIRP_SECONDS * RATE / frame_samples))
            period = loop_frames * frame_samples
            rise = (CHIRP_HIGH_HZ - CHIRP_LOW_HZ) / period

            def sample(n):
                k = n % period
                phase = 2 * math.pi * (CHIRP_LOW_HZ * k + rise * k * k / 2) / RATE
                return peak * math.sin(phase)
        nsamples = (lead + loop_frames + tail) * frame_samples
        wav = os.path.join(self._dir, "tone%d.wav" % freq)
        mp3 = os.path.join(self._dir, "tone%d.mp3" % freq)
        pcm = bytearray()
        for n in range(nsamples):
            v = int(round(sample(n - lead * frame_samples)))
            b = v.to_bytes(2, "little", signed=True)
            pcm += b + b
        with wave.open(wav, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(bytes(pcm))
        if freq == CHIRP_AAC_KEY:
            if not shutil.which("ffmpeg"):
                raise RuntimeError("ffmpeg is not installed")
            # ADTS frames carry no bits for their neighbours, and the encoder's priming lies in
            # the lead that is cut away. Without noise substitution, whose noise a decoder draws
            # from a generator of its own, every decoding of the same frames is the same.
            cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav,
                   "-c:a", "aac", "-b:a", "%dk" % AAC_BITRATE_KBPS, "-aac_pns", "0",
                   "-f", "adts", mp3]
        elif shutil.which("lame"):
            cmd = ["lame", "--quiet", "-b", str(BITRATE_KBPS), "--cbr", "--nores", "-t",
                   "-m", "j", wav, mp3]
        elif shutil.which("ffmpeg"):
            cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav,
                   "-c:a", "libmp3lame", "-b:a", "%dk" % BITRATE_KBPS, "-reservoir", "0",
                   "-write_xing", "0", "-id3v2_version", "0", mp3]
        else:
            raise RuntimeError("neither lame nor ffmpeg is installed")
        subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL)
        with open(mp3, "rb") as f:
            data = f.read()
        os.remove(wav)
        os.remove(mp3)
        frames = split_adts(data) if freq == CHIRP_AAC_KEY else split_frames(data)
        if len(frames) < lead + loop_frames:
            raise RuntimeError("encoder gave %d frames" % len(frames))
        log("%s: loop of %d frames" % ("tone %d Hz" % freq if freq > 0 else "chirp", loop_frames))
        return frames[lead:lead + loop_frames]


BITRATES_L3 = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0]
RATES_V1 = [44100, 48000, 32000, 0]


def split_frames(data):
    """Splits an MPEG-1 Layer III stream into its frames (skipping any tag)."""
    frames = []
    i = 0
    if data[:3] == b"ID3" and len(data) >= 10:
        size = (data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]
        i = 10 + size
    while i + 4 <= len(data):
        h = data[i:i + 4]
        if h[0] != 0xFF or (h[1] & 0xFE) != 0xFA:  # MPEG-1, Layer III
            i += 1
            continue
        br = BITRATES_L3[h[2] >> 4]
        sr = RATES_V1[(h[2] >> 2) & 3]
        if not br or not sr:
            i += 1
            continue
        length = 144000 * br // sr + ((h[2] >> 1) & 1)
        if i + length > len(data):
            break
        frames.append(data[i:i + length])
        i += length
    return frames


def split_adts(data):
    """Splits an ADTS (AAC) stream into its frames."""
    frames = []
    i = 0
    while i + 7 <= len(data):
        if data[i] != 0xFF or (data[i + 1] & 0xF6) != 0xF0:
            i += 1
            continue
        length = ((data[i + 3] & 0x03) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        if length < 7 or i + length > len(data):
            break
        frames.append(data[i:i + length])
        i += length
    return frames


class Mount:
    """What a stream path sends: its loop of frames, how long each plays and its type."""

    def __init__(self, frames, frame_seconds, kbps, ctype, name):
        self.frames = frames
        self.frame_seconds = frame_seconds
        self.bytes_per_second = kbps * 1000 / 8
        self.kbps = kbps
        self.ctype = ctype
        self.name = name
        self.prefix = [0]
        for f in frames:
            self.prefix.append(self.prefix[-1] + len(f))

    def bytes_before(self, n):
        """Bytes of the frames before frame n of the endless stream."""
        q, r = divmod(n, len(self.frames))
        return q * self.prefix[-1] + self.prefix[r]

    def frame_at_byte(self, b):
        """The frame that holds byte b of the endless stream."""
        q, r = divmod(b, self.prefix[-1])
        lo, hi = 0, len(self.frames)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if self.prefix[mid] <= r:
                lo = mid
            else:
                hi = mid
        return q * len(self.frames) + lo


def metadata_block(title):
    if title is None:
        return b"\x00"
    text = ("StreamTitle='%s';StreamUrl='';" % title).encode("utf-8")
    blocks = (len(text) + 15) // 16
    return bytes([blocks]) + text + b"\x00" * (blocks * 16 - len(text))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "QuorvaneTestStation/1.0"

    def log_message(self, fmt, *args):
        log("%s %s" % (self.address_string(), fmt % args))

    def setup(self):
        self.request.settimeout(SEND_TIMEOUT_S)
        if isinstance(self.request, ssl.SSLSocket):
            # The handshake runs here, on the client's own thread, so a client
            # that never completes it holds up no one else.
            self.request.do_handshake()
        super().setup()

    def do_GET(self):
        try:
            self._route()
        except (BrokenPipeError, ConnectionResetError, socket.timeout, TimeoutError, OSError):
            pass
        finally:
            self._unregister()

    def _register(self, ident):
        """Lists this connection's socket under its id, so that /drop can hang it up."""
        self._ident = ident
        with CONNECTIONS_LOCK:
            ACTIVE.setdefault(ident, set()).add(self.connection)

    def _unregister(self):
        ident = getattr(self, "_ident", None)
        if ident is None:
            return
        with CONNECTIONS_LOCK:
            socks = ACTIVE.get(ident)
            if socks is not None:
                socks.discard(self.connection)
                if not socks:
                    del ACTIVE[ident]
        self._ident = None

    def _drop(self, ident):
        with CONNECTIONS_LOCK:
            socks = list(ACTIVE.get(ident, ()))
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        log("drop: %d connection(s) of id %s" % (len(socks), ident))
        self._text(200, "text/plain", ("%d\n" % len(socks)).encode("ascii"))

    def _text(self, code, ctype, body):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _route(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        ident = query.get("id", [None])[0]
        if ident is not None and path not in ("/connections", "/drop"):
            with CONNECTIONS_LOCK:
                CONNECTIONS[ident] = CONNECTIONS.get(ident, 0) + 1
        delay = _float(query, "delay", 0.0)
        if delay > 0 and STOP.wait(min(delay, MAX_STALL_S)):
            return
        if path == "/connections":
            with CONNECTIONS_LOCK:
                count = CONNECTIONS.get(ident, 0)
            return self._text(200, "text/plain", ("%d\n" % count).encode("ascii"))
        if path == "/drop":
            return self._drop(ident)
        if ident is not None:
            self._register(ident)
        if path == "/chirp.mp3":
            return self._stream(0, query)
        if path == "/chirp.aac":
            return self._stream(CHIRP_AAC_KEY, query)
        if path == "/counter.wav":
            return self._counter(query)
        if path == "/garbage.mp3":
            return self._garbage(query)
        if path == "/page.html":
            return self._page()
        if path == "/loop":
            self.send_response(302)
            self.send_header("Location", "/loop" + ("?" + url.query if url.query else ""))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/timecode.mp3":
            return self._timecode(query)
        m = re.fullmatch(r"/tone(\d{2,5})\.(mp3|pls|m3u)", path)
        if m:
            freq = int(m.group(1))
            if not 20 <= freq <= 20000:
                return self._not_found()
            if m.group(2) == "mp3":
                return self._stream(freq, query)
            return self._playlist("/tone%d.mp3" % freq, m.group(2), relative=(m.group(2) == "m3u"))
        if path in ("/evil.pls", "/evil.m3u"):
            return self._playlist("file:///etc/passwd", path[-3:], relative=True)
        if path == "/close":
            after = _float(query, "after", 3.0)
            freq = int(_float(query, "tone", 440))
            return self._stream(freq, query, close_after=after)
        if path == "/redirect":
            target = query.get("to", ["/tone440.mp3"])[0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/stall":
            return self._stall()
        if path == "/":
            body = __doc__.encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        return self._not_found()

    def _not_found(self):
        body = b"not found\n"
        self.send_response(404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _base(self):
        host = self.headers.get("Host") or "127.0.0.1:%d" % self.server.server_address[1]
        scheme = "https" if isinstance(self.request, ssl.SSLSocket) else "http"
        return "%s://%s" % (scheme, host)

    def _playlist(self, target, kind, relative):
        if target.startswith("/") and not relative:
            target = self._base() + target
        elif target.startswith("/"):
            target = target[1:]
        if kind == "pls":
            text = ("[playlist]\r\nNumberOfEntries=1\r\nFile1=%s\r\nTitle1=Test tone\r\n"
                    "Length1=-1\r\nVersion=2\r\n" % target)
            ctype = "audio/x-scpls"
        else:
            text = "#EXTM3U\r\n#EXTINF:-1,Test tone\r\n%s\r\n" % target
            ctype = "audio/x-mpegurl"
        body = text.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _wait_client_gone(self, seconds):
        """Waits until the client hangs up, the server stops or `seconds` pass."""
        end = time.monotonic() + seconds
        sock = self.connection
        while not STOP.is_set():
            left = end - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([sock], [], [], min(left, 0.5))
            if r:
                try:
                    if not sock.recv(4096):
                        return
                except OSError:
                    return

    def _stall(self):
        log("stall: holding %s" % self.address_string())
        self._wait_client_gone(MAX_STALL_S)
        self.close_connection = True

    def _burst_seconds(self, query, bytes_per_second):
        seconds = _float(query, "burst", None)
        if seconds is None:
            seconds = _float(query, "burstbytes", BURST_BYTES) / bytes_per_second
        return max(0.0, seconds)

    def _mount(self, freq):
        frames = self.server.tones.get(freq)
        if not frames:
            return None
        if freq == CHIRP_AAC_KEY:
            return Mount(frames, AAC_FRAME_SAMPLES / RATE, AAC_BITRATE_KBPS, "audio/aac",
                         "Test chirp (AAC)")
        name = "Test tone %d Hz" % freq if freq else "Test chirp"
        return Mount(frames, FRAME_SECONDS, BITRATE_KBPS, "audio/mpeg", name)

    def _stream(self, freq, query, close_after=None):
        mount = self._mount(freq)
        if not mount:
            return self._not_found()
        frames = mount.frames
        wall = query.get("clock", [""])[0] == "wall"
        burst = self._burst_seconds(query, mount.bytes_per_second)
        stall_after = _float(query, "stallafter", None)
        if close_after is None:
            close_after = _float(query, "closeafter", None)
        icy = self.headers.get("Icy-MetaData", "").strip() == "1"
        # Like many Shoutcast servers, the ICY answer has no "Connection: close":
        # the end of the stream is only the server hanging up.
        name = mount.name
        if icy:
            lines = ["ICY 200 OK", "icy-name: " + name, "icy-genre: Test", "icy-pub: 0",
                     "icy-br: %d" % mount.kbps, "icy-metaint: %d" % METAINT,
                     "Content-Type: " + mount.ctype, "Cache-Control: no-cache"]
        else:
            lines = ["HTTP/1.0 200 OK", "Server: " + self.server_version,
                     "Content-Type: " + mount.ctype, "Cache-Control: no-cache",
                     "Connection: close", "icy-name: " + name, "icy-br: %d" % mount.kbps]
        self.close_connection = True
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        self.wfile.flush()

        until_meta = METAINT
        meta_count = 0
        out = self.wfile

        def send(data):
            nonlocal until_meta, meta_count
            if not icy:
                out.write(data)
                return
            chunk = bytearray()
            while data:
                take = min(until_meta, len(data))
                chunk += data[:take]
                data = data[take:]
                until_meta -= take
                if until_meta == 0:
                    # A title in every other block, an empty block in between,
                    # as stations do when the title has not changed.
                    meta_count += 1
                    title = "%s #%d" % (name, meta_count) if meta_count % 2 else None
                    chunk += metadata_block(title)
                    until_meta = METAINT
            out.write(bytes(chunk))

        connected = time.monotonic()
        fs = mount.frame_seconds
        if wall:
            # Frame n of the station (counted from the epoch) is due at n * fs on the system
            # clock. A new listener gets the last bytes sent, from wherever they begin.
            n = int(math.floor(time.time() / fs)) + 1
            first = max(0, mount.bytes_before(n) - int(round(burst * mount.bytes_per_second)))
            m = mount.frame_at_byte(first)
            head = frames[m % len(frames)][first - mount.bytes_before(m):]
            rest = b"".join(frames[k % len(frames)] for k in range(m + 1, n))
            send(head + rest)

            def due(k):
                return k * fs - time.time()
        else:
            origin = connected - burst  # frame n is due at origin + n * fs
            n = 0

            def due(k):
                return origin + k * fs - time.monotonic()
        while not STOP.is_set():
            now = time.monotonic()
            if close_after is not None and now - connected >= close_after:
                log("close: %s after %.1f s" % (self.address_string(), close_after))
                return
            if stall_after is not None and now - connected >= stall_after:
                log("stall after %.1f s: holding %s" % (stall_after, self.address_string()))
                self._wait_client_gone(MAX_STALL_S)
                return
            wait = due(n)
            if wait > 0:
                if STOP.wait(wait):
                    return
                continue
            send(frames[n % len(frames)])
            n += 1

    def _garbage(self, query):
        """Random bytes served as an MP3 stream, with a burst as a station's."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        rng = random.Random(query.get("seed", ["18"])[0])
        burst = self._burst_seconds(query, GARBAGE_BYTES_PER_S)
        self.wfile.write(rng.randbytes(int(burst * GARBAGE_BYTES_PER_S)))
        step = 0.25
        while not STOP.wait(step):
            self.wfile.write(rng.randbytes(int(GARBAGE_BYTES_PER_S * step)))

    def _page(self):
        """A web page where a stream was expected, as an HTTP/1.1 server answers: the page, then
        the connection kept open for the next request."""
        body = (b"<!DOCTYPE html>\n<html><head><title>Test station</title></head><body>"
                b"<h1>Test station</h1><p>" + b"Listen to our stream. " * 40 +
                b"</p></body></html>\n")
        self.protocol_version = "HTTP/1.1"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "keep-alive")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self._wait_client_gone(PAGE_KEEPALIVE_S)
        self.close_connection = True

    def _timecode(self, query):
        """The time code loop, each frame sent when it is due on the system clock."""
        frames = self.server.tones.get(TIMECODE_KEY)
        if not frames:
            return self._not_found()
        burst = self._burst_seconds(query, BITRATE_KBPS * 1000 / 8)
        self.close_connection = True
        lines = ["HTTP/1.0 200 OK", "Server: " + self.server_version,
                 "Content-Type: audio/mpeg", "Cache-Control: no-cache", "Connection: close",
                 "icy-name: Test time code", "icy-br: %d" % BITRATE_KBPS]
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        self.wfile.flush()
        # Frame n (counted from the epoch) is due at n * FRAME_SECONDS; the loop starts on a
        # multiple of its length, so frame n is frames[n % len(frames)].
        n = int(math.ceil((time.time() - burst) / FRAME_SECONDS))
        while not STOP.is_set():
            due = n * FRAME_SECONDS
            now = time.time()
            if due > now:
                if STOP.wait(due - now):
                    return
                continue
            self.wfile.write(frames[n % len(frames)])
            n += 1

    def _counter(self, query):
        """A live WAVE stream of a frame counter, paced at real time."""
        bytes_per_second = RATE * 4
        burst = self._burst_seconds(query, bytes_per_second)
        stall_after = _float(query, "stallafter", None)
        close_after = _float(query, "closeafter", None)
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "audio/wav")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        unknown = 0xFFFFFFFF
        header = (b"RIFF" + unknown.to_bytes(4, "little") + b"WAVEfmt " +
                  (16).to_bytes(4, "little") + (1).to_bytes(2, "little") +
                  (2).to_bytes(2, "little") + RATE.to_bytes(4, "little") +
                  bytes_per_second.to_bytes(4, "little") + (4).to_bytes(2, "little") +
                  (16).to_bytes(2, "little") + b"data" + unknown.to_bytes(4, "little"))
        self.wfile.write(header)
        connected = time.monotonic()
        if query.get("clock", [""])[0] == "wall":
            # Frame n (counted from the epoch) is due at n / RATE on the system clock; the
            # burst is the last whole frames sent.
            n = int(time.time() * RATE) - int(burst * RATE)

            def due(k):
                return (k + WAV_CHUNK_FRAMES) / RATE - time.time()
        else:
            origin = connected - burst
            n = 0  # next frame to send

            def due(k):
                return origin + (k + WAV_CHUNK_FRAMES) / RATE - time.monotonic()
        while not STOP.is_set():
            now = time.monotonic()
            if close_after is not None and now - connected >= close_after:
                return
            if stall_after is not None and now - connected >= stall_after:
                self._wait_client_gone(MAX_STALL_S)
                return
            wait = due(n)
            if wait > 0:
                if STOP.wait(wait):
                    return
                continue
            chunk = bytearray()
            for f in range(n, n + WAV_CHUNK_FRAMES):
                chunk += (f & 0x7FFF).to_bytes(2, "little") + ((f >> 15) & 0x7FFF).to_bytes(2, "little")
            n += WAV_CHUNK_FRAMES
            self.wfile.write(bytes(chunk))


def _float(query, key, default):
    try:
        return float(query[key][0])
    except (KeyError, IndexError, ValueError):
        return default


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        if VERBOSE:
            super().handle_error(request, client_address)


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def main():
    global VERBOSE
    ap = argparse.ArgumentParser(description="Loopback test radio station")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--tones", default="440,1000", help="tones encoded before serving")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--tls-port-file")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    VERBOSE = args.verbose

    workdir = tempfile.mkdtemp(prefix="qv-streams.")
    try:
        tones = ToneLibrary(workdir)
        for t in filter(None, args.tones.split(",")):
            if not tones.get(int(t)):
                return 1
        servers = [Server(("127.0.0.1", args.port), Handler)]
        if args.tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.tls_cert, args.tls_key)
            tls = Server(("127.0.0.1", 0), Handler)
            tls.socket = ctx.wrap_socket(tls.socket, server_side=True,
                                         do_handshake_on_connect=False)
            servers.append(tls)
        for srv in servers:
            srv.tones = tones

        def on_signal(signum, frame):
            STOP.set()

        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)

        for srv in servers:
            threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2},
                             daemon=True).start()
        port = servers[0].server_address[1]
        if args.port_file:
            write_port(args.port_file, port)
        print("PORT %d" % port, flush=True)
        if len(servers) > 1:
            tls_port = servers[1].server_address[1]
            if args.tls_port_file:
                write_port(args.tls_port_file, tls_port)
            print("TLSPORT %d" % tls_port, flush=True)
        while not STOP.wait(1.0):
            pass
        for srv in servers:
            srv.shutdown()
            srv.server_close()
        return 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
