#!/usr/bin/env python3
"""Draws the card picker's images into resources/BrivanKit (run by hand; the PNGs are committed).

camera_id_front / camera_id_back: the card outline shown in the mask's window (a rounded frame with
a head-and-shoulders mark on the portrait side, a round emblem mark on the other), drawn for a card
held in landscape while the phone is upright, so the card's long side runs down the screen.
camera_flashlight_auto / _on / _off: the flash toggle's three looks (a bolt; "A"; a slash).
Only the standard library: shapes are rasterised by distance tests with 4x4 supersampling.
"""
import math, os, struct, sys, zlib

def png(path, w, h, px):
    raw = b''.join(b'\x00' + bytes(px[y * w * 4:(y + 1) * w * 4]) for y in range(h))
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
    data += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(data)

def draw(w, h, inside, color):
    px = bytearray(w * h * 4)
    for y in range(h):
        for x in range(w):
            hits = sum(inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4) for i in range(4) for j in range(4))
            if hits:
                a = hits / 16
                px[(y * w + x) * 4:(y * w + x) * 4 + 4] = bytes([color[0], color[1], color[2], int(255 * a)])
    return px

def rounded_ring(x, y, w, h, r, t):
    def sd(px, py, hw, hh, rr):
        qx, qy = abs(px) - hw + rr, abs(py) - hh + rr
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - rr
    d = sd(x - w / 2, y - h / 2, w / 2 - t, h / 2 - t, r)
    return abs(d) <= t / 2

def seg(px, py, ax, ay, bx, by, t):
    dx, dy = bx - ax, by - ay
    k = max(0, min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - k * dx, py - ay - k * dy) <= t / 2

def main(out):
    white = (255, 255, 255)
    W, H = 200, 316  # the card (85.6 x 54 mm) turned upright on the screen
    def front(x, y):
        if rounded_ring(x, y, W, H, 14, 4):
            return True
        # head and shoulders near the card's portrait corner, turned with the card
        cx, cy = W * 0.5, H * 0.24
        if abs(math.hypot((x - cx) / 1.15, y - cy) - 30) <= 2:
            return True
        return abs(math.hypot(x - (W * 0.5 + 52), y - cy) - 50) <= 2 and x > W * 0.5 + 44
    def back(x, y):
        if rounded_ring(x, y, W, H, 14, 4):
            return True
        cx, cy = W * 0.72, H * 0.18
        r = math.hypot(x - cx, y - cy)
        return abs(r - 28) <= 2 or abs(r - 18) <= 1.5
    png(os.path.join(out, 'camera_id_front.png'), W, H, draw(W, H, front, white))
    png(os.path.join(out, 'camera_id_back.png'), W, H, draw(W, H, back, white))
    S = 44
    bolt = [(26, 4), (12, 24), (22, 24), (16, 40), (32, 18), (22, 18), (28, 4)]
    def in_bolt(x, y):
        inside = False
        for i in range(len(bolt)):
            (ax, ay), (bx, by) = bolt[i], bolt[i - 1]
            if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
                inside = not inside
        return inside
    def auto(x, y):
        return in_bolt(x * 1.2, y) or seg(x, y, 33, 40, 37, 28, 2.5) or seg(x, y, 37, 28, 41, 40, 2.5) or seg(x, y, 34.5, 36, 39.5, 36, 2)
    def on(x, y):
        return in_bolt(x, y)
    def off(x, y):
        return (in_bolt(x, y) and not seg(x, y, 6, 6, 38, 38, 7)) or seg(x, y, 6, 6, 38, 38, 3)
    for name, f in (('auto', auto), ('on', on), ('off', off)):
        png(os.path.join(out, 'camera_flashlight_%s.png' % name), S, S, draw(S, S, f, white))

if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'resources', 'BrivanKit'))
