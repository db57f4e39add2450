"""Shape-preserving piecewise cubic Hermite curve through measured rows
(Fritsch-Carlson slopes with limited end slopes): no value overshoots its two
neighbouring rows, monotone stretches stay monotone and a local extreme of
the rows stays at its row. Shared by the table generators in this folder."""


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


def monotone_cubic(xs, ys, points):
    """The curve through (xs, ys), xs strictly increasing, at each of points."""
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
    out = []
    for x in points:
        k = max(i for i in range(n - 1) if xs[i] <= x) if x < xs[-1] else n - 2
        t = (x - xs[k]) / h[k]
        h00 = (1 + 2 * t) * (1 - t) ** 2
        h10 = t * (1 - t) ** 2
        h01 = t * t * (3 - 2 * t)
        h11 = t * t * (t - 1)
        out.append(h00 * ys[k] + h10 * h[k] * m[k] + h01 * ys[k + 1] + h11 * h[k] * m[k + 1])
    return out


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
