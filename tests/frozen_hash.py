"""A Python model of FrozenDict's hash at the build's native long width, shared by the frozen tests.

For n > 0 entries with key and value hashes k_i, v_i narrowed to W bits (unsigned, wrapping at W):
    lane(acc, x) = rotl(acc + x * P2, R) * P1
    entry(k, v)  = fmix(lane(lane(P5, k), v))
    hash         = fmix(n * P1 + sum of entry(k_i, v_i)), read as a signed W-bit value
An empty mapping hashes like the empty tuple, narrowed.
"""

from quartz_kit.common import _native_long_bits as BITS

MASK = (1 << BITS) - 1

if BITS == 64:
    P1, P2, P5, R = 11400714785074694791, 14029467366897019727, 2870177450012600261, 31
    FMIX = ((33, 0xFF51AFD7ED558CCD), (33, 0xC4CEB9FE1A85EC53), (33, None))
else:
    P1, P2, P5, R = 2654435761, 2246822519, 374761393, 13
    FMIX = ((16, 0x85EBCA6B), (13, 0xC2B2AE35), (16, None))


def narrow(value):
    """The low W bits of an int, unsigned."""
    return value & MASK


def signed(value):
    """An unsigned W-bit value read as the signed native long."""
    value &= MASK
    return value - (1 << BITS) if value >> (BITS - 1) else value


def rotl(x, r):
    return ((x << r) | (x >> (BITS - r))) & MASK


def rotr(x, r):
    return rotl(x, BITS - r)


def lane(acc, x):
    return rotl((acc + x * P2) & MASK, R) * P1 & MASK


def entry(key_hash, value_hash):
    return fmix(lane(lane(P5, narrow(key_hash)), narrow(value_hash)))


def fmix(h):
    for shift, multiplier in FMIX:
        h ^= h >> shift
        if multiplier:
            h = h * multiplier & MASK
    return h


def unfmix(h):
    """The inverse of fmix: undo each xor-shift and multiplication, last first."""
    for shift, multiplier in reversed(FMIX):
        if multiplier:
            h = h * pow(multiplier, -1, 1 << BITS) & MASK
        x = h
        for _ in range(BITS // shift + 1):
            x = h ^ (x >> shift)
        h = x
    return h


def mapping_hash(items):
    """The native long hash of a mapping with these (key, value) entries."""
    items = list(items)
    if not items:
        return signed(hash(()))
    total = sum(entry(hash(k), hash(v)) for k, v in items)
    return signed(fmix((len(items) * P1 + total) & MASK))


def value_hash_for(target, key_hash):
    """The value hash that makes a one-entry mapping with this key hash hash to `target` (signed)."""
    outer = unfmix((unfmix(narrow(target)) - P1) & MASK)
    before_rotation = rotr(outer * pow(P1, -1, 1 << BITS) & MASK, R)
    return signed((before_rotation - lane(P5, narrow(key_hash))) * pow(P2, -1, 1 << BITS))
