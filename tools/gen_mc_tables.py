#!/usr/bin/env python3
"""Writes ksvlib/grid/raster/KSVPolygonise_Tables.cpp: the 256-row edge and
triangle tables of the marching-cubes step, built from the symmetry of the
cube.

Cube index bit c is set when corner c is inside (below the iso value).
Corners and edges:
    corner 0 (0,0,0) 1 (1,0,0) 2 (1,1,0) 3 (0,1,0)
           4 (0,0,1) 5 (1,0,1) 6 (1,1,1) 7 (0,1,1)
    edge i: (0,1) (1,2) (2,3) (3,0) (4,5) (5,6) (6,7) (7,4) (0,4) (1,5) (2,6) (3,7)
Every triangle (A, B, C) has (B - A) x (C - A) pointing toward the inside
corners.

Construction
  1. One seed row per class of corner sets under the 48 symmetries of the cube
     (rotations and reflections), plus the complements whose surface is not the
     seed's turned around. Seeds are either stated (the classic rows that fix
     the table's layout) or traced: the iso-lines on the six faces are joined
     into closed loops, each loop turned to face the inside corners and cut
     into a fan from its lowest edge (or the next apex along the loop whose
     fan leaves no triangle lying in a face of the cube).
  2. On a face whose inside corners sit on a diagonal, the two inside corners
     are kept apart, the one rule that makes neighbouring cubes agree. The one
     exception is the complement of three pairwise-diagonal corners: keeping
     all three outside corners joined would need seven triangles, one more
     than a row holds, so only the two lowest are joined (a triangle and a
     hexagon).
  3. Every other row is a seed carried by the first symmetry, in a fixed
     order, that maps the seed's corner set onto the row's; a reflection swaps
     the last two vertices of each triangle to keep the facing. Where the
     complement's surface is the seed's turned around, the complement row
     takes the seed's triangles with the last two vertices swapped.

The script checks what it writes: each row uses exactly the edges its
corners cut, every triangle faces its inside corners, every cut edge has two
neighbours on the cube's faces, the row counts are 2/16/50/80/76/32 (820
triangles), and the classic rows listed in CLASSIC come out as stated.

Usage: tools/gen_mc_tables.py > ksvlib/grid/raster/KSVPolygonise_Tables.cpp
"""
import itertools
import sys

CORNERS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
EDGES = [(0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4), (0, 4), (1, 5), (2, 6), (3, 7)]
# The six faces, corners in cyclic order.
FACES = [(0, 1, 2, 3), (4, 5, 6, 7), (0, 1, 5, 4), (3, 2, 6, 7), (0, 3, 7, 4), (1, 2, 6, 5)]

# Rows whose layout is fixed (the classic table's), as edge lists.
CLASSIC = {
    1: [0, 8, 3],
    3: [1, 8, 3, 9, 8, 1],
    129: [3, 0, 8, 11, 7, 6],
    150: [4, 11, 8, 4, 6, 11, 0, 2, 9, 2, 10, 9],
    254: [0, 3, 8],
}


def edge_index(a, b):
    for i, (p, q) in enumerate(EDGES):
        if {p, q} == {a, b}:
            return i
    raise ValueError((a, b))


def corner_index(xyz):
    return CORNERS.index(tuple(xyz))


def bits(row):
    return {c for c in range(8) if row >> c & 1}


def row_of(corners):
    return sum(1 << c for c in corners)


def symmetries():
    """The 48 symmetries as (corner map, is reflection); identity first,
    rotations before reflections."""
    out = []
    for perm in itertools.permutations(range(3)):
        parity = sum(1 for i in range(3) for j in range(i + 1, 3) if perm[i] > perm[j]) % 2
        for flips in itertools.product((0, 1), repeat=3):
            cmap = []
            for c in range(8):
                p = CORNERS[c]
                q = [p[perm[k]] ^ flips[k] for k in range(3)]
                cmap.append(corner_index(q))
            reflect = (parity + sum(flips)) % 2 == 1
            out.append((cmap, reflect))
    out.sort(key=lambda s: s[1])  # stable: identity stays first
    return out


def map_triangles(tris, cmap, flip):
    out = []
    for t in range(0, len(tris), 3):
        e = [edge_index(cmap[EDGES[x][0]], cmap[EDGES[x][1]]) for x in tris[t:t + 3]]
        if flip:
            e = [e[0], e[2], e[1]]
        out += e
    return out


def midpoint(e):
    a, b = EDGES[e]
    return [(CORNERS[a][k] + CORNERS[b][k]) * 0.5 for k in range(3)]


def inward(e, inside):
    """Unit step from the outside corner of edge e to its inside corner."""
    a, b = EDGES[e]
    i, o = (a, b) if a in inside else (b, a)
    return [CORNERS[i][k] - CORNERS[o][k] for k in range(3)]


def cross(u, v):
    return [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]


def sub(u, v):
    return [u[k] - v[k] for k in range(3)]


def dot(u, v):
    return sum(u[k] * v[k] for k in range(3))


def trace(row, close_outside_on=()):
    """Closed iso-line loops of a corner set, faced and fanned."""
    inside = bits(row)
    links = {}

    def link(a, b):
        links.setdefault(a, []).append(b)
        links.setdefault(b, []).append(a)

    for f, face in enumerate(FACES):
        fedges = [edge_index(face[i], face[(i + 1) % 4]) for i in range(4)]
        cut = [e for e in fedges if (EDGES[e][0] in inside) != (EDGES[e][1] in inside)]
        if len(cut) == 2:
            link(*cut)
        elif len(cut) == 4:
            # Diagonal: close off each corner of the kept-apart kind.
            apart = [c for c in face if c in inside]
            if f in close_outside_on:
                apart = [c for c in face if c not in inside]
            for c in apart:
                near = [e for e in fedges if c in EDGES[e]]
                link(*near)
    loops, seen = [], set()
    for start in sorted(links):
        if start in seen:
            continue
        loop, prev, cur = [start], None, start
        seen.add(start)
        while True:
            nxt = [n for n in links[cur] if n != prev]
            n = nxt[0] if prev is not None else links[cur][0]
            if n == start:
                break
            loop.append(n)
            seen.add(n)
            prev, cur = cur, n
        # Newell normal against the inward steps of the loop's edges.
        normal = [0.0, 0.0, 0.0]
        pts = [midpoint(e) for e in loop]
        for i in range(len(pts)):
            p, q = pts[i], pts[(i + 1) % len(pts)]
            normal = [normal[k] + c for k, c in enumerate(cross(p, q))]
        if sum(dot(normal, inward(e, inside)) for e in loop) < 0:
            loop = [loop[0]] + loop[1:][::-1]
        loops.append(loop)
    tris = []
    for loop in sorted(loops, key=min):
        k = loop.index(min(loop))
        loop = loop[k:] + loop[:k]
        # The first apex, from the lowest edge on along the loop, whose fan
        # has no triangle lying in a face of the cube or facing away.
        for k in range(len(loop)):
            turn = loop[k:] + loop[:k]
            fan = [[turn[0], turn[i], turn[i + 1]] for i in range(1, len(turn) - 1)]
            if all(fan_ok(t, inside) for t in fan):
                break
        else:
            raise AssertionError(('no fan', row, loop))
        for t in fan:
            tris += t
    return tris


def fan_ok(tri, inside):
    corners = set()
    for e in tri:
        corners |= set(EDGES[e])
    if any(corners <= set(face) for face in FACES):
        return False
    a, b, c = (midpoint(e) for e in tri)
    n = cross(sub(b, a), sub(c, a))
    return sum(dot(n, inward(e, inside)) for e in tri) > 0


def build():
    # (row, triangles, complement turns it around)
    seeds = [
        (0, [], True),
        (1, CLASSIC[1], True),
        (3, CLASSIC[3], True),
        (129, CLASSIC[129], False),
        (255 - 129, trace(255 - 129), False),
        (row_of([0, 6]), trace(row_of([0, 6])), True),
        (row_of([0, 1, 2]), trace(row_of([0, 1, 2])), True),
        (row_of([0, 1, 6]), trace(row_of([0, 1, 6])), False),
        (255 - row_of([0, 1, 6]), trace(255 - row_of([0, 1, 6])), False),
        (row_of([1, 3, 4]), trace(row_of([1, 3, 4])), False),
        # Outside 1, 3, 4: only 1 and 3 joined, across the face z = 0; 4 is
        # closed off on the faces y = 0 and x = 0.
        (255 - row_of([1, 3, 4]), trace(255 - row_of([1, 3, 4]), close_outside_on=(2, 4)), False),
        (row_of([0, 1, 2, 3]), trace(row_of([0, 1, 2, 3])), False),
        (row_of([0, 1, 3, 4]), trace(row_of([0, 1, 3, 4])), False),
        (150, CLASSIC[150], False),
        (row_of([0, 1, 2, 4]), trace(row_of([0, 1, 2, 4])), False),
        (row_of([1, 2, 3, 4]), trace(row_of([1, 2, 3, 4])), False),
        (row_of([0, 2, 5, 7]), trace(row_of([0, 2, 5, 7])), False),
    ]
    syms = symmetries()
    table = [None] * 256
    for row in range(256):
        for seed, tris, turn in seeds:
            for cmap, reflect in syms:
                image = row_of(cmap[c] for c in bits(seed))
                if image == row:
                    table[row] = map_triangles(tris, cmap, reflect)
                elif turn and image == 255 - row:
                    table[row] = map_triangles(tris, cmap, not reflect)
                else:
                    continue
                break
            if table[row] is not None:
                break
        assert table[row] is not None, row
    return table


def edge_mask(row):
    inside = bits(row)
    return sum(1 << e for e, (a, b) in enumerate(EDGES) if (a in inside) != (b in inside))


def check(table):
    hist = [0] * 6
    for row, tris in enumerate(table):
        inside = bits(row)
        assert len(tris) % 3 == 0 and len(tris) <= 15, row
        used = sum(1 << e for e in set(tris))
        assert used == edge_mask(row), (row, tris)
        for t in range(0, len(tris), 3):
            a, b, c = (midpoint(e) for e in tris[t:t + 3])
            n = cross(sub(b, a), sub(c, a))
            assert sum(dot(n, inward(e, inside)) for e in tris[t:t + 3]) > 0, (row, tris)
        # Every cut edge is a vertex of a surface without a rim inside the
        # cube: each triangle side either runs across a face or is shared by
        # two triangles of the row in opposite directions.
        sides = {}
        for t in range(0, len(tris), 3):
            tri = tris[t:t + 3]
            for i in range(3):
                sides[(tri[i], tri[(i + 1) % 3])] = sides.get((tri[i], tri[(i + 1) % 3]), 0) + 1
        for (p, q), n in sides.items():
            on_face = any(set(EDGES[p]) | set(EDGES[q]) <= set(face) for face in FACES)
            assert n == 1 and (on_face or sides.get((q, p)) == 1), (row, tris)
        hist[len(tris) // 3] += 1
    assert hist == [2, 16, 50, 80, 76, 32], hist
    assert sum(len(t) for t in table) == 3 * 820
    for row, tris in CLASSIC.items():
        assert table[row] == tris, (row, table[row])


def main():
    table = build()
    check(table)
    out = sys.stdout
    out.write('// Generated by tools/gen_mc_tables.py; do not edit.\n')
    out.write('#include "ksvlib/grid/raster/KSVPolygonise.h"\n\n')
    out.write('const uint16_t mct_EdgeTable[256] = {\n')
    masks = ['0x%03x' % edge_mask(r) for r in range(256)]
    for i in range(0, 256, 8):
        out.write('    ' + ', '.join(masks[i:i + 8]) + ',\n')
    out.write('};\n\n')
    out.write('const int8_t mct_TriTable[256][16] = {\n')
    for row, tris in enumerate(table):
        cells = [str(e) for e in tris] + ['-1'] * (16 - len(tris))
        out.write('    {' + ', '.join(cells) + '},\n')
    out.write('};\n\n')
    out.write('// Triangles per row of mct_TriTable.\n')
    out.write('const uint8_t ksvpoly::kCubeTriangles[256] = {\n')
    counts = [str(len(t) // 3) for t in table]
    for i in range(0, 256, 16):
        out.write('    ' + ', '.join(counts[i:i + 16]) + ',\n')
    out.write('};\n')


if __name__ == '__main__':
    main()
