#!/usr/bin/env python3
"""Deterministic benchmark input for weightedpicker2d (Python 3 stdlib only).

Writes a tab-separated file with the header line `region<TAB>product<TAB>probability`
and `--rows` data rows in groups of `--group-size` rows (the last group takes
the remainder).  The same arguments give the same bytes on every run and
every machine (random.Random with a fixed seed, repr() of doubles).

Names look like `region_01234` / `product_000123`; `--name-len N` pads the
digits so every name is N bytes long (when N exceeds the natural length).
`--utf8 F` gives about a fraction F of the names a non-ASCII variant
(`région_`, `regiön_`, `東region_`, `pröduct_`, `prodéct_`, `東product_`),
still padded to the same byte length.

Probabilities: per group, random weights normalised to sum to 1, written
with repr() (shortest round-trip, at most 17 significant digits).  The
group's largest probability is then raised ulp by ulp until the tool's own
running sum -- Kahan-compensated, over the group's probabilities sorted
ascending -- reaches at least 1.0, so no draw (threshold <= 1 - 2^-31) can
fail.  Every group is checked that way before it is written.

Groups appear in a random (seeded) order (`--group-order sorted`: by group
number, i.e. ascending names when all are ASCII).  By default a group's rows stand
together (`--layout contiguous`); `--layout shuffled` scatters every row
across the file (it holds all lines in memory: ~150 bytes per row).

Example:
  bench/gen_data.py --rows 2000000 --group-size 100 --utf8 0.1 -o s.tsv
"""

import argparse
import math
import random
import sys

REGION_PREFIXES = ("region_", "région_", "regiön_", "東region_")
PRODUCT_PREFIXES = ("product_", "pröduct_", "prodéct_", "東product_")


def kahan_sorted_total(probs):
    """The tool's cumulative total: Kahan sum over the probabilities sorted
    ascending (y = p - c; t = s + y; c = (t - s) - y; s = t)."""
    s = 0.0
    c = 0.0
    for p in sorted(probs):
        y = p - c
        t = s + y
        c = (t - s) - y
        s = t
    return s


def make_probs(rng, k):
    """k probabilities whose sorted Kahan total is >= 1 (and within a few
    ulps of it)."""
    if k == 1:
        return [1.0]
    rnd = rng.random
    # Skewed weights (u^2), kept away from 0.
    ws = [u * u + 1e-6 for u in [rnd() for _ in range(k)]]
    tot = math.fsum(ws)
    ps = [w / tot for w in ws]
    # The largest probability comes last in the sorted order; raise it until
    # the final Kahan step reaches 1.0.
    imax = max(range(k), key=ps.__getitem__)
    rest = sorted(ps)
    rest.pop()  # one copy of the maximum (ties are equal values)
    s = 0.0
    c = 0.0
    for p in rest:
        y = p - c
        t = s + y
        c = (t - s) - y
        s = t
    p = ps[imax]
    while s + (p - c) < 1.0:
        p = math.nextafter(p, 2.0)
    ps[imax] = p
    return ps


def name_formats(prefixes, width, name_len):
    """For each prefix: (prefix, number of digits) so that the encoded name
    has `name_len` bytes when that is longer than the natural length."""
    out = []
    for pre in prefixes:
        nbytes = len(pre.encode("utf-8"))
        digits = max(width, name_len - nbytes) if name_len else width
        out.append((pre, digits))
    return out


def pick(rng, fmts, frac):
    """The ASCII format, or with probability `frac` a non-ASCII one."""
    if frac > 0.0 and rng.random() < frac:
        return fmts[1 + rng.randrange(len(fmts) - 1)]
    return fmts[0]


def generate(args, out):
    rows = args.rows
    gsize = max(1, args.group_size)
    ngroups = (rows + gsize - 1) // gsize if rows > 0 else 0
    rng = random.Random(args.seed)
    # Separate streams so names do not shift when probabilities change.
    name_rng = random.Random(args.seed * 1000003 + 17)

    region_width = max(5, len(str(max(ngroups - 1, 0))))
    product_width = max(6, len(str(max(rows - 1, 0))))
    rfmts = name_formats(REGION_PREFIXES, region_width, args.name_len)
    pfmts = name_formats(PRODUCT_PREFIXES, product_width, args.name_len)

    order = list(range(ngroups))
    if args.group_order == "random":
        rng.shuffle(order)

    out.write("region\tproduct\tprobability\n".encode())
    shuffled = args.layout == "shuffled"
    all_lines = [] if shuffled else None
    chunk = []
    chunk_rows = 0
    written = 0
    for g in order:
        first = g * gsize
        k = min(gsize, rows - first)
        rpre, rdig = pick(name_rng, rfmts, args.utf8)
        region = rpre + str(g).zfill(rdig) + "\t"
        probs = make_probs(rng, k)
        if args.check and kahan_sorted_total(probs) < 1.0:
            raise SystemExit(f"internal error: group {g} sums below 1")
        frac = args.utf8
        lines = []
        append = lines.append
        for j in range(k):
            if frac > 0.0 and name_rng.random() < frac:
                ppre, pdig = pfmts[1 + name_rng.randrange(len(pfmts) - 1)]
            else:
                ppre, pdig = pfmts[0]
            append(f"{region}{ppre}{str(first + j).zfill(pdig)}\t{probs[j]!r}\n")
        if shuffled:
            all_lines.extend(lines)
            continue
        chunk.append("".join(lines))
        chunk_rows += k
        if chunk_rows >= 200000:
            out.write("".join(chunk).encode())
            written += chunk_rows
            chunk = []
            chunk_rows = 0
    if shuffled:
        rng.shuffle(all_lines)
        for i in range(0, len(all_lines), 200000):
            out.write("".join(all_lines[i:i + 200000]).encode())
    elif chunk:
        out.write("".join(chunk).encode())


def main(argv=None):
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, required=True, help="data rows")
    ap.add_argument("--group-size", type=int, default=100,
                    help="rows per group (default 100)")
    ap.add_argument("--name-len", type=int, default=0,
                    help="pad every region/product name to this many bytes "
                         "(0: natural length)")
    ap.add_argument("--utf8", type=float, default=0.0,
                    help="fraction of names with non-ASCII characters (0..1)")
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--layout", choices=("contiguous", "shuffled"),
                    default="contiguous",
                    help="rows of a group together, or scattered over the file")
    ap.add_argument("--group-order", choices=("random", "sorted"),
                    default="random", help="order of the groups in the file")
    ap.add_argument("--no-check", dest="check", action="store_false",
                    help="skip the second per-group sum check")
    ap.add_argument("-o", "--output", default="-", help="output file (- = stdout)")
    args = ap.parse_args(argv)
    if args.rows < 0 or not 0.0 <= args.utf8 <= 1.0:
        ap.error("--rows must be >= 0 and --utf8 in [0, 1]")
    if args.output == "-":
        generate(args, sys.stdout.buffer)
    else:
        with open(args.output, "wb", buffering=1 << 22) as out:
            generate(args, out)


if __name__ == "__main__":
    main()
