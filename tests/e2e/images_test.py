#!/usr/bin/env python3
"""Branding and expressions over the real server: the owner sets an icon and a banner and adds an emoji and a GIF
expression over HTTP; members see them in their /socket snapshots and in /health and fetch the WebP files with
their cache headers; a non-owner is refused; a deletion removes the file once nothing refers to it.
Usage: images_test.py PATH_TO_BINARY"""
import http.client
import json
import os
import struct
import sys
import time
import unittest
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import socket_test as st  # noqa: E402  the shared socket helpers: stand-in platform, members, server, client


def png(width, height, seed=0):
    """An RGBA PNG with a gradient, written by hand (the standard library has no image writer)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(v for x in range(width) for v in ((x * 7 + seed) % 256, (y * 5) % 256, 90, 255))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def gif(width, height, frames, colour=None):
    """An animated GIF with a 4-colour palette; each frame one colour index (or `colour(frame, pixel)`), coded
    with a clear code before every pixel so the LZW stream stays at 3-bit codes."""
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF1, 0, 0)
    out += bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255])
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for index in range(frames):
        out += b"\x21\xf9\x04\x00" + struct.pack("<H", 10) + b"\x00\x00"
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        codes, bits, acc, data = [], 0, 0, bytearray()
        for p in range(width * height):
            codes += [4, colour(index, p) % 4 if colour else index % 4]  # clear, pixel: the code size never grows
        codes.append(5)  # end of information
        for code in codes:
            acc |= code << bits
            bits += 3
            while bits >= 8:
                data.append(acc & 0xFF)
                acc >>= 8
                bits -= 8
        if bits:
            data.append(acc & 0xFF)
        out += b"\x02"
        for i in range(0, len(data), 255):
            block = data[i:i + 255]
            out += bytes([len(block)]) + block
        out += b"\x00"
    return out + b"\x3b"


class Images(st.SocketTestCase):
    def http(self, method, path, member=None, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        h = {"Origin": st.ORIGIN}
        if member is not None:
            h["Authorization"] = "Bearer " + self.server.token(member)
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data

    def put(self, path, member, body, content_type):
        status, _, data = self.http("PUT", path, member, body, {"Content-Type": content_type})
        return status, (json.loads(data) if data else None)

    def test_owner_changes_images_members_see_and_fetch_them(self):
        owner, bob = st.Member("Owner"), st.Member("Bob")
        self.claim(owner)
        # Deleting a banner that was never set succeeds.
        self.assertEqual(self.http("DELETE", "/branding/banner", owner)[0], 200)
        status, reply = self.put("/branding/icon", owner, png(300, 200), "image/png")
        self.assertEqual(status, 200, reply)
        icon = reply["branding"]["icon"]
        self.assertEqual(reply, {"branding": {"banner": None, "icon": icon}, "serverId": self.server.community_id})

        bob_client = self.connect(bob)
        bob_client.recv_type("snapshot")
        status, reply = self.put("/branding/banner", owner, png(640, 480, 3), "image/png")
        self.assertEqual(status, 200, reply)
        banner = reply["branding"]["banner"]
        self.assertEqual(self.put("/expressions/emoji/wave", owner, png(40, 40, 9), "application/octet-stream"),
                         (200, {"ok": True}))
        self.assertEqual(self.put("/expressions/gif/dance", owner, gif(24, 16, 3), "image/gif"), (200, {"ok": True}))

        # Bob's snapshots follow each change; the last one shows all four.
        snapshot = bob_client.until(lambda m: m["type"] == "snapshot" and len(m["snapshot"]["expressions"]) == 2)[-1]
        self.assertEqual(snapshot["snapshot"]["branding"], {"icon": icon, "banner": banner})
        expressions = snapshot["snapshot"]["expressions"]
        self.assertEqual([(e["name"], e["kind"]) for e in expressions], [("wave", "emoji"), ("dance", "gif")])
        status, _, health = self.http("GET", "/health")
        self.assertEqual(json.loads(health)["branding"], {"icon": icon, "banner": banner})

        for path in (icon, banner, expressions[0]["path"], expressions[1]["path"]):
            status, headers, data = self.http("GET", path)
            self.assertEqual(status, 200, path)
            self.assertEqual(headers["content-type"], "image/webp")
            self.assertEqual(headers["cache-control"], "public, max-age=86400, immutable")
            self.assertEqual(headers["cross-origin-resource-policy"], "cross-origin")
            self.assertEqual(headers["vary"], "Origin")
            self.assertEqual(data[:4] + data[8:12], b"RIFFWEBP")
            # As an <img> loads it: no Origin, no CORS headers, and still cached per origin, so a later fetch()
            # from the app is not answered from this copy.
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
            conn.request("GET", path)
            plain = conn.getresponse()
            plain.read()
            conn.close()
            self.assertEqual((plain.status, plain.getheader("vary"), plain.getheader("access-control-allow-origin")),
                             (200, "Origin", None), path)
        status, headers, data = self.http("HEAD", icon)
        self.assertEqual((status, data), (200, b""))

        # A member who is not the owner is refused with the uniform reply.
        status, reply = self.put("/expressions/emoji/mine", bob, png(8, 8), "image/png")
        self.assertEqual(status, 400)

        # Deleting the GIF removes its file and its URL stops answering.
        gif_file = os.path.join(self.server.folder, "expressions", expressions[1]["path"].rsplit("/", 1)[1])
        self.assertTrue(os.path.exists(gif_file))
        status, _, _ = self.http("DELETE", "/expressions/gif/dance", owner)
        self.assertEqual(status, 200)
        self.assertFalse(os.path.exists(gif_file))
        self.assertEqual(self.http("GET", expressions[1]["path"])[0], 400)


if __name__ == "__main__":
    st.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
