"""Byte counts as pstfind's --range takes them: a number of bytes with an
optional suffix K, M, G, T (powers of 1024) or s (512-byte sectors)."""
import re

UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40, "s": 512}


def parse_size(text):
    """The number of bytes TEXT names; ValueError if it names none."""
    m = re.fullmatch(r"([0-9]+)([KMGTs]?)", text)
    if not m:
        raise ValueError(f"not a size: {text!r} (bytes, or a number followed by K, M, G, T or s)")
    return int(m.group(1)) * UNITS[m.group(2)]


def cut(size, part):
    """The parts an image of SIZE bytes is cut into, parts of PART bytes, as
    (start, end) pairs; the last part's end is None, to the end of the image
    as the worker finds it, so that the last part, like a whole scan, runs to
    the image's end. An empty image still has one part."""
    starts = range(0, max(size, 1), part)
    return [(s, s + part if s + part < size else None) for s in starts]
