"""Shape-preserving piecewise cubic Hermite curves through measured rows,
shared by the table generators in this folder.

`monotone_cubic`: Fritsch-Carlson slopes with limited end slopes: no value
overshoots its two neighbouring rows, monotone stretches stay monotone and a
local extreme of the rows stays at its row.

`convex_slopes` (evaluated with `hermite`): the same, and the curve keeps the
rows' bending too, convex where they bend upwards and concave where they bend
downwards, with given end slopes and fixed slopes at chosen rows.
"""


def sign(v):
    return (v > 0) - (v < 0)


def end_slope(h0, h1, d0, d1):
    # Three-point estimate at an end, limited so the curve keeps its shape.
    s = ((2 * h0 + h1) * d0 - h0 * d1) / (h0 + h1)
    if sign(s) != sign(d0):
        return 0.0
    if sign(d0) != sign(d1) and abs(s) > 3 * abs(d0):
        return 3 * d0
    return s


def slopes(xs, ys):
    """Fritsch-Carlson slopes at the rows: interior ones the weighted harmonic
    means of the neighbouring secants (0 where they change sign), end ones
    limited three-point estimates."""
    n = len(xs)
    h = [xs[k + 1] - xs[k] for k in range(n - 1)]
    d = [(ys[k + 1] - ys[k]) / h[k] for k in range(n - 1)]
    m = [0.0] * n
    for k in range(1, n - 1):
        if d[k - 1] * d[k] > 0:
            w1 = 2 * h[k] + h[k - 1]
            w2 = h[k] + 2 * h[k - 1]
            m[k] = (w1 + w2) / (w1 / d[k - 1] + w2 / d[k])
    m[0] = end_slope(h[0], h[1], d[0], d[1])
    m[-1] = end_slope(h[-1], h[-2], d[-1], d[-2])
    return m


def hermite(xs, ys, m, points):
    """The piecewise cubic with values ys and slopes m at xs (strictly
    increasing), at each of points."""
    n = len(xs)
    out = []
    for x in points:
        k = max(i for i in range(n - 1) if xs[i] <= x) if x < xs[-1] else n - 2
        h = xs[k + 1] - xs[k]
        t = (x - xs[k]) / h
        h00 = (1 + 2 * t) * (1 - t) ** 2
        h10 = t * (1 - t) ** 2
        h01 = t * t * (3 - 2 * t)
        h11 = t * t * (t - 1)
        out.append(h00 * ys[k] + h10 * h * m[k] + h01 * ys[k + 1] + h11 * h * m[k + 1])
    return out


def monotone_cubic(xs, ys, points):
    """The curve through (xs, ys), xs strictly increasing, at each of points."""
    return hermite(xs, ys, slopes(xs, ys), points)


def _bend(v, eps):
    return 0 if abs(v) <= eps else (1 if v > 0 else -1)


def convex_slopes(xs, ys, first, last, fixed=None):
    """Slopes at the rows for a curve that keeps the rows' monotonicity and
    bending: convex over every interval whose two rows bend upwards, concave
    where both bend downwards, free only where the bending changes sign. The
    end slopes are `first` and `last`; `fixed` maps a row index to a slope it
    must take (a minimum's 0). Every other slope lies between its two
    neighbouring secants and is the Fritsch-Carlson one moved as little as
    the constraints need. Raises ValueError when the rows admit no such
    curve."""
    n = len(xs)
    fixed = dict(fixed or {})
    fixed[0] = first
    fixed[n - 1] = last
    h = [xs[k + 1] - xs[k] for k in range(n - 1)]
    d = [(ys[k + 1] - ys[k]) / h[k] for k in range(n - 1)]
    for k, s in ((0, first), (n - 2, last)):
        # Fritsch-Carlson: an end slope has the secant's sign, at most thrice it.
        if sign(s) != sign(d[k]) or abs(s) > 3 * abs(d[k]):
            raise ValueError(f"end slope {s} breaks the shape of secant {d[k]}")
    preferred = slopes(xs, ys)
    eps = 1e-12 * max(abs(v) for v in d)
    bend = [_bend(d[0] - first, eps)]
    bend += [_bend(d[k] - d[k - 1], eps) for k in range(1, n - 1)]
    bend += [_bend(last - d[-1], eps)]
    # Per interval: +1 convex, -1 concave, 0 free.
    kind = [1 if a >= 0 and b >= 0 else -1 if a <= 0 and b <= 0 else 0
            for a, b in zip(bend, bend[1:])]

    def box(k):
        if k in fixed:
            return fixed[k], fixed[k]
        return min(d[k - 1], d[k]), max(d[k - 1], d[k])

    # A cubic Hermite piece with end slopes m0, m1 and secant s is convex
    # when 2 m0 + m1 <= 3 s <= m0 + 2 m1 (concave: the other way round).
    # Forward pass: the slopes at each row that admissible slopes to its left
    # can reach.
    feasible = [box(0)]
    for k in range(n - 1):
        lo, hi = feasible[k]
        blo, bhi = box(k + 1)
        t = 3 * d[k]
        if kind[k] > 0:
            blo, bhi = max(blo, d[k], (t - hi) / 2), min(bhi, t - 2 * lo)
        elif kind[k] < 0:
            blo, bhi = max(blo, t - 2 * hi), min(bhi, d[k], (t - lo) / 2)
        if blo > bhi + eps:
            raise ValueError(f"no shape-preserving slope at row {k + 1}")
        feasible.append((blo, max(blo, bhi)))
    # Backward pass: each slope nearest the preferred one among those that
    # fit the slope already chosen to its right.
    m = [0.0] * n
    m[-1] = last
    for k in range(n - 2, -1, -1):
        lo, hi = feasible[k]
        t = 3 * d[k]
        if kind[k] > 0:
            lo, hi = max(lo, t - 2 * m[k + 1]), min(hi, (t - m[k + 1]) / 2)
        elif kind[k] < 0:
            lo, hi = max(lo, (t - m[k + 1]) / 2), min(hi, t - 2 * m[k + 1])
        if lo > hi + eps:
            raise ValueError(f"no shape-preserving slope at row {k}")
        m[k] = min(max(preferred[k], lo), max(lo, hi))
    return m


def table_texts(rows, column, count):
    """Entries 0 .. count-1 of one column of rows (index first, values as
    decimal texts): the given rows as they stand, the rest from the curve in
    their shortest round-trip form."""
    xs = [r[0] for r in rows]
    given = {r[0]: r[column] for r in rows}
    curve = monotone_cubic(xs, [float(r[column]) for r in rows], range(count))
    return [given.get(i, repr(v)) for i, v in enumerate(curve)]


def array_body(values, per_line):
    """The values as the lines of a C++ initialiser list."""
    lines = []
    for start in range(0, len(values), per_line):
        lines.append("    " + ", ".join(values[start:start + per_line]) + ",")
    return "\n".join(lines)
