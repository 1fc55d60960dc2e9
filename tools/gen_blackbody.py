#!/usr/bin/env python3
"""Writes ksvlib/foundation/KSVBlackbody.cpp: the six 512-row black-body
colour tables of KSVColor4f, row i at 1000 + i * 9000 / 511 kelvin.

Model
  1. Planck's law, 360..830 nm in 1 nm steps, weighted by the CIE 1931 2-degree
     colour matching functions (the piecewise-Gaussian multi-lobe fit) -> XYZ.
  2. XYZ -> linear RGB with the Rec. 709 primaries.
  3. White balance: each channel divided by the same channel of the black
     body at WHITE_K, the temperature between rows 300 and 301 where the
     table turns white.
  4. Each row divided by its largest channel; negative channels become 0.
  5. A monotone per-channel transfer curve (piecewise linear in the model
     value, one curve per rising or falling stretch) maps the model onto
     8-bit values through the reference rows below, so those rows come out
     exactly and every row between them keeps the model's shape. The red
     rise below row 89, where the normalised model is flat at 1, is
     interpolated linearly in the row between its reference rows.
  6. Rounded to the nearest 8-bit value, stored as value / 255.

The red-normalised tables divide green and blue by red in every row; their
red is the plain red up to row 88 and 1 from row 89 on (red is 255 there).

Usage: tools/gen_blackbody.py > ksvlib/foundation/KSVBlackbody.cpp
       tools/gen_blackbody.py --report   (model vs reference rows)
"""
import math
import struct
import sys

ROWS = 512
WHITE_K = (1000 + 300 * 9000 / 511 + 1000 + 301 * 9000 / 511) / 2

# Reference rows: row -> (r, g, b) as 8-bit values.
REFERENCE = {
    0: (248, 38, 0), 45: (251, 99, 0), 89: (255, 160, 0), 91: (255, 160, 1),
    150: (255, 187, 73), 200: (255, 209, 133), 250: (255, 232, 194),
    300: (255, 254, 254), 301: (254, 254, 255), 400: (230, 235, 255),
    450: (217, 226, 255), 511: (201, 213, 255),
}
# Blue stays 0 up to row 90 and starts at row 91.
EXTRA_BLUE = {90: 0}


def kelvin(row):
    return 1000.0 + row * 9000.0 / 511.0


def lobe(lam, mu, s1, s2):
    s = s1 if lam < mu else s2
    t = (lam - mu) / s
    return math.exp(-0.5 * t * t)


def cmf(lam):
    x = (1.056 * lobe(lam, 599.8, 37.9, 31.0) + 0.362 * lobe(lam, 442.0, 16.0, 26.7)
         - 0.065 * lobe(lam, 501.1, 20.4, 26.2))
    y = 0.821 * lobe(lam, 568.8, 46.9, 40.5) + 0.286 * lobe(lam, 530.9, 16.3, 31.1)
    z = 1.217 * lobe(lam, 437.0, 11.8, 36.0) + 0.681 * lobe(lam, 459.0, 26.0, 13.8)
    return x, y, z


H, C, K = 6.62607015e-34, 2.99792458e8, 1.380649e-23
WAVELENGTHS = range(360, 831)
CMF = [cmf(l) for l in WAVELENGTHS]
XYZ_TO_RGB = ((3.2404542, -1.5371385, -0.4985314),
              (-0.9692660, 1.8760108, 0.0415560),
              (0.0556434, -0.2040259, 1.0572252))


def planck(nm, t):
    lam = nm * 1e-9
    return 2.0 * H * C * C / (lam ** 5 * math.expm1(H * C / (lam * K * t)))


def linear_rgb(t):
    X = Y = Z = 0.0
    for nm, (x, y, z) in zip(WAVELENGTHS, CMF):
        p = planck(nm, t)
        X += p * x
        Y += p * y
        Z += p * z
    return [m[0] * X + m[1] * Y + m[2] * Z for m in XYZ_TO_RGB]


def model():
    white = linear_rgb(WHITE_K)
    out = []
    for row in range(ROWS):
        v = [a / w for a, w in zip(linear_rgb(kelvin(row)), white)]
        top = max(v)
        out.append([max(0.0, a / top) for a in v])
    return out


def piecewise(points, x):
    """Monotone piecewise-linear curve through (x, y) points sorted by x."""
    if x <= points[0][0]:
        return points[0][1]
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if x <= x1:
            return y0 if x1 == x0 else y0 + (y1 - y0) * (x - x0) / (x1 - x0)
    return points[-1][1]


def stretch_curve(m, ch, rows):
    pts = sorted((m[r][ch], REFERENCE[r][ch] if r in REFERENCE else EXTRA_BLUE[r]) for r in rows)
    # Equal model values (the clipped zeros) keep the largest target.
    dedup = []
    for x, y in pts:
        if dedup and dedup[-1][0] == x:
            dedup[-1] = (x, max(dedup[-1][1], y))
        else:
            dedup.append((x, y))
    return dedup


def tables():
    m = model()
    ref = sorted(REFERENCE)
    red, green, blue = [0.0] * ROWS, [0.0] * ROWS, [0.0] * ROWS

    # Red: linear rise in the row below 89, full from 89 to 300, falling after.
    low = [r for r in ref if r <= 89]
    red_low = [(r, REFERENCE[r][0]) for r in low]
    red_fall = stretch_curve(m, 0, [r for r in ref if r >= 300])
    # Green: rising up to row 300, falling from row 301.
    green_rise = stretch_curve(m, 1, [r for r in ref if r <= 300])
    green_fall = stretch_curve(m, 1, [r for r in ref if r >= 301])
    # Blue: rising up to row 301, full after.
    blue_rise = stretch_curve(m, 2, [r for r in ref if r <= 301] + list(EXTRA_BLUE))

    for row in range(ROWS):
        r, g, b = m[row]
        if row <= 89:
            red[row] = math.floor(piecewise(red_low, row))
        elif row <= 300:
            red[row] = 255.0
        else:
            red[row] = piecewise(red_fall, r)
        green[row] = piecewise(green_rise, g) if row <= 300 else piecewise(green_fall, g)
        blue[row] = piecewise(blue_rise, b) if row <= 301 else 255.0

    q = lambda v: max(0, min(255, int(math.floor(v + 0.5))))
    return [q(v) for v in red], [q(v) for v in green], [q(v) for v in blue], m


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def hexf(x):
    if x == 0.0:
        return '0.0f'
    mant, exp = f32(x).hex().split('p')
    return mant.rstrip('0').rstrip('.') + 'p' + exp + 'f'


def emit_plain(name, vals):
    print('const float KSVColor4f::%s[512] = {' % name)
    for i in range(0, ROWS, 8):
        print('    ' + ' '.join('%d / 255.0f,' % v for v in vals[i:i + 8]))
    print('};')
    print()


def emit_float(name, vals):
    print('const float KSVColor4f::%s[512] = {' % name)
    for i in range(0, ROWS, 4):
        print('    ' + ' '.join(hexf(v) + ',' for v in vals[i:i + 4]))
    print('};')
    print()


def main():
    r8, g8, b8, m = tables()
    if '--report' in sys.argv:
        for row in sorted(REFERENCE):
            mod = tuple(int(math.floor(255 * v + 0.5)) for v in m[row])
            print('row %3d %7.1f K  reference %-16s table %-16s plain model %s'
                  % (row, kelvin(row), REFERENCE[row], (r8[row], g8[row], b8[row]), mod))
        return
    # Float tables: value / 255 in float; the normalised ones divide those floats.
    R = [f32(v / 255.0) for v in r8]
    G = [f32(v / 255.0) for v in g8]
    B = [f32(v / 255.0) for v in b8]
    Rn = [R[i] if i <= 88 else 1.0 for i in range(ROWS)]
    Gn = [f32(G[i] / R[i]) for i in range(ROWS)]
    Bn = [f32(B[i] / R[i]) for i in range(ROWS)]

    print('// Generated by tools/gen_blackbody.py; do not edit.')
    print('// Black-body colours from 1000 K (row 0) to 10000 K (row 511).')
    print('#include "ksvlib/foundation/KSVColor.h"')
    print()
    emit_plain('_blackbody1000Kto10000K_R________', r8)
    emit_plain('_blackbody1000Kto10000K_G________', g8)
    emit_plain('_blackbody1000Kto10000K_B________', b8)
    emit_float('_blackbody1000Kto10000K_R_normRed', Rn)
    emit_float('_blackbody1000Kto10000K_G_normRed', Gn)
    emit_float('_blackbody1000Kto10000K_B_normRed', Bn)


if __name__ == '__main__':
    main()
