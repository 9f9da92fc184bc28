# Writes the settings dialog's combo box arrow and check mark (and their @2x
# forms), antialiased by supersampling:
#   python3 make_indicators.py station/ui/resources
import zlib, struct, sys
def png(path, w, h, alpha, rgb):
    raw = b''.join(b'\x00' + b''.join(bytes(rgb) + bytes([alpha[y][x]]) for x in range(w)) for y in range(h))
    def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    open(path, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
                           + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))
def cover(w, h, inside, s=8):
    return [[round(255 * sum(inside((x + (i + .5) / s), (y + (j + .5) / s)) for i in range(s) for j in range(s)) / (s * s))
             for x in range(w)] for y in range(h)]
def tri(scale):
    W, H = 10 * scale, 6 * scale
    # A downward triangle filling the box: the top edge full width, the point at the bottom middle.
    return W, H, cover(W, H, lambda px, py: abs(px - W / 2) <= (W / 2) * (1 - py / H))
def seg(px, py, a, b, r):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0, min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return (px - ax - t * dx) ** 2 + (py - ay - t * dy) ** 2 <= r * r
def tick(scale):
    W = H = 12 * scale
    p = [(2.5 * scale, 6.2 * scale), (5 * scale, 8.7 * scale), (9.5 * scale, 3.5 * scale)]
    r = 1.1 * scale
    return W, H, cover(W, H, lambda px, py: seg(px, py, p[0], p[1], r) or seg(px, py, p[1], p[2], r))
out = sys.argv[1]
for scale, suffix in ((1, ''), (2, '@2x')):
    w, h, a = tri(scale); png(f'{out}/combo_arrow{suffix}.png', w, h, a, (0x9a, 0xa0, 0xaa))
    w, h, a = tick(scale); png(f'{out}/check_mark{suffix}.png', w, h, a, (0xff, 0xff, 0xff))
