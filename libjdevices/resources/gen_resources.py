#!/usr/bin/env python3
"""Writes the files the RBA driver keeps on its terminals: the forms of each
screen-size set, the idle-screen logos, the mobiles' hardware configuration
and the MSD contactless configuration. Run it from this folder after
changing a layout; the outputs are kept in the tree and embedded as they
are (the MSD file's CRC is taken from the embedded bytes at run time)."""
import struct
import zlib

# Form sets: name -> (width, height, buttons on the selection forms).
SETS = {
    "ipp320": (128, 64, 4),
    "ipp350": (320, 240, 4),
    "isc250": (480, 272, 5),
    "isc350": (640, 480, 5),
    "isc480": (800, 480, 5),
    "icm122": (128, 64, 4),
    "imp657": (320, 240, 4),
    "iup250": (128, 64, 2),
    "iuc285": (128, 64, 2),
}
NO_KWASEL = {"iup250", "iuc285"}
NO_KWCSEL = {"iuc285"}


def form_head(w, h, template, timeout, links):
    return ("FORM,0,0,%d,%d,TEMPLATE=%s,BGCOLOR=FFFFFF,TIMEOUT=%d,KEYS=ENABLED,TONE=OFF,FKEYS=%s\n"
            % (w, h, template, timeout, links))


def label(name, x, y, w, h, text):
    return "LABEL,%s,%d,%d,%d,%d,%s\n" % (name, x, y, w, h, text)


def button(name, key, x, y, w, h, text):
    return "BUTTON,%s,%s,%d,%d,%d,%d,%s\n" % (name, key, x, y, w, h, text)


def line_h(h):
    return max(h // 8, 8)


def kwcsel(w, h, n):
    lh = line_h(h)
    out = form_head(w, h, "SELECT", 0, "A=Bbtna;B=Bbtnb;C=Bbtnc;D=Bbtnd;E=Bbtne")
    out += label("TPROMPTLINE0", 0, 0, w, lh, "PROMPT6")
    names = ["Bbtna", "Bbtnb", "Bbtnc", "Bbtnd", "Bbtne"]
    bh = (h - lh) // 5
    for i, name in enumerate(names):
        out += button(name, "ABCDE"[i], 0, lh + i * bh, w, bh, "PROMPT%d" % (20 + i))
    return out


def kwasel(w, h, n):
    lh = line_h(h)
    out = form_head(w, h, "SELECT", 0, "A=Bbtna;B=Bbtnb;C=Bbtnc;N=Bbtnn;O=Bbtno")
    out += label("TPROMPTLINE0", 0, 0, w, lh, "PROMPT6")
    out += label("TPROMPTLINE1", 0, lh, w, lh, "PROMPT7")
    bw = w // 3
    for i, name in enumerate(["Bbtna", "Bbtnb", "Bbtnc"]):
        out += button(name, "ABC"[i], i * bw, 2 * lh, bw, lh * 2, "PROMPT%d" % (30 + i))
    out += button("Bbtnn", "N", 0, h - 2 * lh, w // 2, lh * 2, "PROMPT13")
    out += button("Bbtno", "O", w // 2, h - 2 * lh, w // 2, lh * 2, "PROMPT19")
    return out


def kwccod(w, h, n):
    lh = line_h(h)
    out = form_head(w, h, "CARD", 0, "")
    out += label("TPROMPTLINE0", 0, 0, w, lh, "PROMPT6")
    out += label("TPROMPTLINE1", 0, lh, w, lh, "PROMPT7")
    out += label("TCARDPROMPT", 0, h // 2, w, lh, "PROMPT8")
    return out


def kwad(w, h, n):
    out = form_head(w, h, "IDLE", 0, "")
    out += "IMAGE,IKWAD,0,0,%d,%d,KWAD.PNG\n" % (w, h)
    return out


def logo_pixels(w, h):
    """A frame and a ring: 1 is dark."""
    cx, cy = w / 2.0, h / 2.0
    r_out, r_in = min(w, h) * 0.35, min(w, h) * 0.22
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            d2 = (x - cx) ** 2 + (y - cy) ** 2
            frame = x < 2 or y < 2 or x >= w - 2 or y >= h - 2
            ring = r_in * r_in <= d2 <= r_out * r_out
            tail = abs((x - cx) - (y - cy)) < 2 and x > cx and y > cy and d2 < (r_out * 1.3) ** 2
            row.append(1 if frame or ring or tail else 0)
        rows.append(row)
    return rows


def png(w, h, mono):
    pix = logo_pixels(w, h)
    raw = bytearray()
    for row in pix:
        raw.append(0)  # no filter
        if mono:
            bits = 0
            for i, p in enumerate(row):
                bits = (bits << 1) | (0 if p else 1)  # grey 1 white, 0 black
                if i % 8 == 7:
                    raw.append(bits)
                    bits = 0
            if w % 8:
                raw.append(bits << (8 - w % 8))
        else:
            for p in row:
                raw += bytes((0x1A, 0x3C, 0x7A) if p else (0xFF, 0xFF, 0xFF))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", w, h, 1 if mono else 8, 0 if mono else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def bmp1(w, h):
    pix = logo_pixels(w, h)
    stride = ((w + 31) // 32) * 4
    data = bytearray()
    for row in reversed(pix):  # bottom-up
        line = bytearray(stride)
        for x, p in enumerate(row):
            if not p:
                line[x // 8] |= 0x80 >> (x % 8)  # palette 1 is white
        data += line
    palette = b"\x00\x00\x00\x00\xff\xff\xff\x00"
    off = 14 + 40 + len(palette)
    head = b"BM" + struct.pack("<IHHI", off + len(data), 0, 0, off)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 1, 0, len(data), 2835, 2835, 2, 2)
    return head + info + palette + bytes(data)


HWCNF = """BT_WAKEUP=1
BT_SECURITY=1
BT_PAIRING_PIN_REQUIRED=1
ENERGY_SAVING_DELAY=300
STANDBY_DELAY=600
BACKLIGHT_OFF_DELAY=60
"""

# MSD-only contactless: the kernels read the magnetic-stripe image of the
# card, so a terminal without EMV contactless data still takes taps.
MSD = """<?xml version="1.0" standalone="yes"?>
<tlvtree ver="1.0">
<node tag="0x0">
 <node tag="0x9F918801">4D534420436F6E66696775726174696F6E</node>
 <node tag="0xBF918800">
  <node tag="0x1000">
   <node tag="0x9F06">A0000000031010</node>
   <node tag="0x9F928101">0003</node>
   <node tag="0x9F928100">05000000</node>
   <node tag="0x9F66">80004000</node>
   <node tag="0x9F92810D">000000999999</node>
   <node tag="0x9F92810E">000000005000</node>
  </node>
  <node tag="0x1000">
   <node tag="0x9F06">A0000000041010</node>
   <node tag="0x9F928101">0002</node>
   <node tag="0x9F928100">01000000</node>
   <node tag="0xDF811B">20</node>
   <node tag="0x9F92810D">000000999999</node>
   <node tag="0x9F92810E">000000005000</node>
  </node>
  <node tag="0x1000">
   <node tag="0x9F06">A00000002501</node>
   <node tag="0x9F928101">0004</node>
   <node tag="0x9F928100">01000000</node>
   <node tag="0x9F92810D">000000999999</node>
   <node tag="0x9F92810E">000000005000</node>
  </node>
 </node>
 <node tag="0xBF918801"></node>
 <node tag="0xBF918802"></node>
 <node tag="0xBF918804">
  <node tag="0x1000">
   <node tag="0x9F928101">0001</node>
  </node>
 </node>
</node>
</tlvtree>
"""


def main():
    for name, (w, h, n) in SETS.items():
        files = {"KWCCOD.K3Z": kwccod, "KWAD.K3Z": kwad}
        if name not in NO_KWCSEL:
            files["KWCSEL.K3Z"] = kwcsel
        if name not in NO_KWASEL:
            files["KWASEL.K3Z"] = kwasel
        for fname, fn in files.items():
            with open("%s_%s" % (name, fname), "w", newline="\r\n") as f:
                f.write(fn(w, h, n))
    with open("logo_128x64_bw.png", "wb") as f:
        f.write(png(128, 64, True))
    for w, h in ((320, 240), (640, 480), (800, 480)):
        with open("logo_%dx%d.png" % (w, h), "wb") as f:
            f.write(png(w, h, False))
    with open("logo_128x64_bw.bmp", "wb") as f:
        f.write(bmp1(128, 64))
    with open("HWCNF.PAR", "w", newline="\r\n") as f:
        f.write(HWCNF)
    with open("KWMSDCLESS.XML", "w") as f:
        f.write(MSD)


if __name__ == "__main__":
    main()
