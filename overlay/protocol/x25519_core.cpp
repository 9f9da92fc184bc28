// The X25519 function of RFC 7748: a Montgomery ladder over Curve25519 with
// field elements in five 51-bit limbs. Nothing branches on or indexes by a
// secret value; the ladder swaps with a mask.
#include <cstdint>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/x25519.h"

namespace orvix {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kMask51 = (u64{1} << 51) - 1;

// A field element modulo p = 2^255 - 19: value = sum of l[i] * 2^(51 i).
// Limbs stay below 2^54 between operations.
struct Fe {
    u64 l[5];
};

u64 load64(const std::uint8_t* s) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | s[i];
    return v;
}

void store64(std::uint8_t* d, u64 v) {
    for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads 32 little-endian bytes, ignoring the top bit as RFC 7748 asks.
Fe feFromBytes(const std::uint8_t* s) {
    return Fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51,
               (load64(s + 12) >> 6) & kMask51, (load64(s + 19) >> 1) & kMask51,
               (load64(s + 24) >> 12) & kMask51}};
}

Fe feAdd(const Fe& f, const Fe& g) {
    return Fe{{f.l[0] + g.l[0], f.l[1] + g.l[1], f.l[2] + g.l[2], f.l[3] + g.l[3],
               f.l[4] + g.l[4]}};
}

// f - g computed as f + 2p - g so that no limb goes negative; g's limbs
// must be below 2^52 (true for every product and square).
Fe feSub(const Fe& f, const Fe& g) {
    constexpr u64 k2p0 = 0xFFFFFFFFFFFDAull;  // 2 * (2^51 - 19)
    constexpr u64 k2pi = 0xFFFFFFFFFFFFEull;  // 2 * (2^51 - 1)
    return Fe{{f.l[0] + k2p0 - g.l[0], f.l[1] + k2pi - g.l[1], f.l[2] + k2pi - g.l[2],
               f.l[3] + k2pi - g.l[3], f.l[4] + k2pi - g.l[4]}};
}

// Carries five 128-bit column sums into limbs below 2^51 + 2^13; the carry
// out of the top limb wraps as 2^255 = 19.
Fe feCarry(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    Fe h;
    r1 += r0 >> 51;
    h.l[0] = static_cast<u64>(r0) & kMask51;
    r2 += r1 >> 51;
    h.l[1] = static_cast<u64>(r1) & kMask51;
    r3 += r2 >> 51;
    h.l[2] = static_cast<u64>(r2) & kMask51;
    r4 += r3 >> 51;
    h.l[3] = static_cast<u64>(r3) & kMask51;
    const u128 r0b = static_cast<u128>(h.l[0]) + (r4 >> 51) * 19;
    h.l[4] = static_cast<u64>(r4) & kMask51;
    h.l[0] = static_cast<u64>(r0b) & kMask51;
    h.l[1] += static_cast<u64>(r0b >> 51);
    return h;
}

Fe feMul(const Fe& f, const Fe& g) {
    const u64 f0 = f.l[0], f1 = f.l[1], f2 = f.l[2], f3 = f.l[3], f4 = f.l[4];
    const u64 g0 = g.l[0], g1 = g.l[1], g2 = g.l[2], g3 = g.l[3], g4 = g.l[4];
    const u64 g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;
    const u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 +
                    (u128)f4 * g1_19;
    const u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 +
                    (u128)f4 * g2_19;
    const u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 +
                    (u128)f4 * g3_19;
    const u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 +
                    (u128)f4 * g4_19;
    const u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 +
                    (u128)f4 * g0;
    return feCarry(r0, r1, r2, r3, r4);
}

Fe feSquare(const Fe& f) {
    const u64 f0 = f.l[0], f1 = f.l[1], f2 = f.l[2], f3 = f.l[3], f4 = f.l[4];
    const u64 f0_2 = f0 * 2, f1_2 = f1 * 2;
    const u64 f1_38 = f1 * 38, f2_38 = f2 * 38, f3_38 = f3 * 38;
    const u64 f3_19 = f3 * 19, f4_19 = f4 * 19;
    const u128 r0 = (u128)f0 * f0 + (u128)f1_38 * f4 + (u128)f2_38 * f3;
    const u128 r1 = (u128)f0_2 * f1 + (u128)f2_38 * f4 + (u128)f3_19 * f3;
    const u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3_38 * f4;
    const u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4_19 * f4;
    const u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
    return feCarry(r0, r1, r2, r3, r4);
}

Fe feMulSmall(const Fe& f, u64 c) {
    return feCarry((u128)f.l[0] * c, (u128)f.l[1] * c, (u128)f.l[2] * c, (u128)f.l[3] * c,
                   (u128)f.l[4] * c);
}

Fe feSquareTimes(Fe f, int n) {
    for (int i = 0; i < n; ++i) f = feSquare(f);
    return f;
}

// z^(p-2) = z^(2^255 - 21) by the usual chain of 254 squarings and 11
// multiplications; the exponent is public, so the chain is fixed.
Fe feInvert(const Fe& z) {
    const Fe z2 = feSquare(z);                           // 2
    const Fe z9 = feMul(feSquareTimes(z2, 2), z);        // 9
    const Fe z11 = feMul(z9, z2);                        // 11
    const Fe z2_5_0 = feMul(feSquare(z11), z9);          // 2^5 - 1
    const Fe z2_10_0 = feMul(feSquareTimes(z2_5_0, 5), z2_5_0);
    const Fe z2_20_0 = feMul(feSquareTimes(z2_10_0, 10), z2_10_0);
    const Fe z2_40_0 = feMul(feSquareTimes(z2_20_0, 20), z2_20_0);
    const Fe z2_50_0 = feMul(feSquareTimes(z2_40_0, 10), z2_10_0);
    const Fe z2_100_0 = feMul(feSquareTimes(z2_50_0, 50), z2_50_0);
    const Fe z2_200_0 = feMul(feSquareTimes(z2_100_0, 100), z2_100_0);
    const Fe z2_250_0 = feMul(feSquareTimes(z2_200_0, 50), z2_50_0);
    return feMul(feSquareTimes(z2_250_0, 5), z11);       // 2^255 - 21
}

// Writes the canonical value (fully reduced below p) as 32 bytes.
void feToBytes(std::uint8_t* out, const Fe& f) {
    Fe h = feCarry(f.l[0], f.l[1], f.l[2], f.l[3], f.l[4]);
    h = feCarry(h.l[0], h.l[1], h.l[2], h.l[3], h.l[4]);
    // Now h < 2^255 + small; q = 1 exactly when h >= p.
    u64 q = (h.l[0] + 19) >> 51;
    q = (h.l[1] + q) >> 51;
    q = (h.l[2] + q) >> 51;
    q = (h.l[3] + q) >> 51;
    q = (h.l[4] + q) >> 51;
    h.l[0] += 19 * q;
    h.l[1] += h.l[0] >> 51;
    h.l[0] &= kMask51;
    h.l[2] += h.l[1] >> 51;
    h.l[1] &= kMask51;
    h.l[3] += h.l[2] >> 51;
    h.l[2] &= kMask51;
    h.l[4] += h.l[3] >> 51;
    h.l[3] &= kMask51;
    h.l[4] &= kMask51;  // drops 2^255, completing the subtraction of p
    store64(out, h.l[0] | (h.l[1] << 51));
    store64(out + 8, (h.l[1] >> 13) | (h.l[2] << 38));
    store64(out + 16, (h.l[2] >> 26) | (h.l[3] << 25));
    store64(out + 24, (h.l[3] >> 39) | (h.l[4] << 12));
}

// Swaps f and g when swap is 1, leaves them when it is 0, without a branch.
void feCswap(Fe& f, Fe& g, u64 swap) {
    const u64 mask = u64{0} - swap;
    for (int i = 0; i < 5; ++i) {
        const u64 t = mask & (f.l[i] ^ g.l[i]);
        f.l[i] ^= t;
        g.l[i] ^= t;
    }
}

void wipeFe(Fe& f) { secureWipe(&f, sizeof f); }

}  // namespace

void x25519Core(X25519Bytes& out, const X25519Bytes& scalar, const X25519Bytes& u) {
    X25519Bytes k = scalar;
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;

    const Fe x1 = feFromBytes(u.data());
    Fe x2{{1, 0, 0, 0, 0}};
    Fe z2{{0, 0, 0, 0, 0}};
    Fe x3 = x1;
    Fe z3{{1, 0, 0, 0, 0}};
    u64 swap = 0;
    for (int t = 254; t >= 0; --t) {
        const u64 bit = (k[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        feCswap(x2, x3, swap);
        feCswap(z2, z3, swap);
        swap = bit;

        const Fe a = feAdd(x2, z2);
        const Fe aa = feSquare(a);
        const Fe b = feSub(x2, z2);
        const Fe bb = feSquare(b);
        const Fe e = feSub(aa, bb);
        const Fe c = feAdd(x3, z3);
        const Fe d = feSub(x3, z3);
        const Fe da = feMul(d, a);
        const Fe cb = feMul(c, b);
        x3 = feSquare(feAdd(da, cb));
        z3 = feMul(x1, feSquare(feSub(da, cb)));
        x2 = feMul(aa, bb);
        z2 = feMul(e, feAdd(aa, feMulSmall(e, 121665)));
    }
    feCswap(x2, x3, swap);
    feCswap(z2, z3, swap);

    Fe result = feMul(x2, feInvert(z2));
    feToBytes(out.data(), result);
    secureWipe(k.data(), k.size());
    wipeFe(x2);
    wipeFe(z2);
    wipeFe(x3);
    wipeFe(z3);
    wipeFe(result);
}

}  // namespace orvix
