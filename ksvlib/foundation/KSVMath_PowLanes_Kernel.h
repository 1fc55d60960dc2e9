// The wide road's kernel, included by KSVMath_PowLanes.cpp inside its own
// namespace after `L` (the lane operations) and KSV_POW_TARGET (the
// instruction set's function attribute) are defined, so that every function
// here carries the set it is built for and another set could include it
// again. Not a header of its own (no include guard).

using D = L::D;
using I = L::I;
using M = L::M;

// s + e = a + b exactly.
KSV_POW_TARGET inline void TwoSum(D a, D b, D& s, D& e)
{
    s = L::Add(a, b);
    const D bb = L::Sub(s, a);
    e = L::Add(L::Sub(a, L::Sub(s, bb)), L::Sub(b, bb));
}
// The same where |a| >= |b| or a = 0.
KSV_POW_TARGET inline void FastTwoSum(D a, D b, D& s, D& e)
{
    s = L::Add(a, b);
    e = L::Sub(b, L::Sub(s, a));
}

// x^p on the lanes into `out`; `keep` marks the lanes whose result stands,
// the others must take std::pow. With kScalarRows, `src` holds x's lanes in
// memory and the log's rows are found from there.
template <bool kScalarRows>
KSV_POW_TARGET inline void PowLanes(const Tables& T, D x, const double* src, D p, D& out, M& keep)
{
    const D one = L::Set(1.0);
    // Positive normal bases only; the others compute on garbage, unused.
    M good = L::And(L::Ge(x, L::Set(DBL_MIN)), L::Le(x, L::Set(DBL_MAX)));

    // x = 2^k z, z in [1 - 2^-9, 2 - 2^-9): the bits of x plus 2^44 carry
    // into the exponent field just where z would reach 2 - 2^-9; k through
    // 2^52 + that field.
    const I xi = L::AsI(x);
    const I shifted = L::AddI(xi, L::SetI(int64_t{1} << 44));
    const D k = L::Sub(L::AsD(L::OrI(L::Shr<52>(shifted), L::SetI(0x4330000000000000LL))),
                       L::Set(4503599627371519.0));  // 2^52 + 1023
    const D z = L::AsD(L::AddI(L::SubI(xi, L::AndI(shifted, L::SetI(int64_t(0xfff0000000000000ULL)))),
                               L::SetI(0x3ff0000000000000LL)));
    // The interval's row, as a byte offset (for the run's last values; the
    // full groups make it from the bases in scalar registers).
    const I idx = L::AndI(L::Shr<kLogRowShift>(shifted), L::SetI(kLogRowMask));
    D c, th, tl;
    if (kScalarRows)
        L::RowsOf(T.log, src, c, th, tl);
    else
        L::Rows(T.log, idx, c, th, tl);

    // z c = ph + pl exactly; r = rh + pl with rh = ph - 1 exact.
    const D ph = L::Mul(z, c), pl = L::Fms(z, c, ph);
    const D rh = L::Sub(ph, one);
    const D sq = L::Mul(rh, rh);
    // rh^2 (-1/2 + rh R), R = 1/3 - rh/4 + ... + rh^6/9 in pairs of terms
    // (rh^2 and rh^4 their steps): a shorter chain than one term at a time,
    // and as before one rounding of a value near 1/2 at the end.
    const D r01 = L::Fma(L::Set(-1.0 / 4.0), rh, L::Set(1.0 / 3.0));
    const D r23 = L::Fma(L::Set(-1.0 / 6.0), rh, L::Set(1.0 / 5.0));
    const D r45 = L::Fma(L::Set(-1.0 / 8.0), rh, L::Set(1.0 / 7.0));
    const D r46 = L::Fma(L::Set(1.0 / 9.0), sq, r45);
    const D R = L::Fma(r46, L::Mul(sq, sq), L::Fma(r23, sq, r01));
    const D q = L::Mul(L::Fma(R, rh, L::Set(-0.5)), sq);
    // pl / (1 + rh) to within pl rh^3.
    const D corr = L::Fma(pl, L::Sub(sq, rh), pl);

    // k ln2Hi + th exact; then rh in a fast two-sum (|h1| >= |rh| or h1 = 0).
    const D h1 = L::Fma(k, L::Set(T.ln2Hi), th);
    D h2, l2;
    FastTwoSum(h1, rh, h2, l2);
    D lo = L::Fma(k, L::Set(T.ln2Lo), tl);
    lo = L::Add(lo, l2);
    lo = L::Add(lo, corr);
    lo = L::Add(lo, q);

    // Y = p log x as a pair.
    const D Yh = L::Mul(p, h2);
    const D Yl = L::Fma(p, lo, L::Fms(p, h2, Yh));
    const D absY = L::Abs(Yh);
    good = L::And(good, L::Le(absY, L::Set(kMaxExponent)));
    // The narrower guard where the library's pow is closer (|p log x| small).
    const D guard = L::Pick(L::Le(absY, L::Set(kNearExponent)), L::Set(kNearGuardScale), L::Set(kGuardScale));

    // n = round(Y 128 / ln 2) through the 1.5 2^52 shifter; j = n mod 128.
    const D shifter = L::Set(6755399441055744.0);
    const D nShifted = L::Fma(Yh, L::Set(128.0 / 0.69314718055994530942), shifter);
    const D nf = L::Sub(nShifted, shifter);
    const I ki = L::AsI(nShifted);
    const I j = L::AndI(ki, L::SetI(kExpSize - 1));
    constexpr int kExpRowBits = 4;
    static_assert(sizeof(ExpRow) == 1 << kExpRowBits, "exp rows of 16 bytes");
    const I jRow = L::AndI(L::Shl<kExpRowBits>(ki), L::SetI((kExpSize - 1) << kExpRowBits));
    // t = Y - n ln2/128: n stepHi exact (17 + 36 bits) and Yh - that exact.
    const D t1 = L::Fnma(nf, L::Set(T.stepHi), Yh);
    const D t2 = L::Fnma(nf, L::Set(T.stepMid), Yl);
    D tH, tL;
    TwoSum(t1, t2, tH, tL);

    // expm1 t = tH + tL + tH^2 (1/2 + tH/6 + ... + tH^5/5040).
    const D tt = L::Mul(tH, tH);
    // Q = 1/2 + tH S, S = 1/6 + tH/24 + ... + tH^4/5040 in pairs of terms.
    const D s01 = L::Fma(L::Set(1.0 / 24.0), tH, L::Set(1.0 / 6.0));
    const D s23 = L::Fma(L::Set(1.0 / 720.0), tH, L::Set(1.0 / 120.0));
    const D S = L::Fma(L::Fma(L::Set(1.0 / 5040.0), tt, s23), tt, s01);
    const D e = L::Fma(S, tH, L::Set(0.5));
    const D El = L::Fma(e, tt, tL);

    // 2^(j/128) (1 + tH + El).
    D Th, Tl;
    L::Rows(T.exp, jRow, Th, Tl);
    const D P = L::Mul(Th, tH), Pe = L::Fms(Th, tH, P);
    D s, se;
    FastTwoSum(Th, P, s, se);  // Th >= 1 > |P|
    D low = L::Add(L::Add(se, Pe), Tl);
    low = L::Fma(Tl, tH, low);
    low = L::Fma(Th, El, low);
    D yh, yl;
    FastTwoSum(s, low, yh, yl);

    // Far enough from a midpoint: yh + yl guard (one rounding) stays yh.
    good = L::And(good, L::Eq(L::Fma(yl, guard, yh), yh));

    // Times 2^(n div 128): (ki - j) << 45 is that exponent in the exponent
    // field (the shifter's bits leave the word); the result stays normal.
    const I scale = L::Shl<52 - kExpBits>(L::SubI(ki, j));
    out = L::AsD(L::AddI(L::AsI(yh), scale));
    keep = good;
}

// Runs of up to 64 values: first every group of lanes, without branches,
// so that the groups' long chains overlap, each lane std::pow must take
// keeping its base in `out` and its bit in a mask; then those lanes, with
// the upper halves of the vector registers cleared (the library's pow, and
// the caller, run slowly while they are dirty).
KSV_POW_TARGET int64_t PowRuns(const double* x, int64_t n, double y, double* out)
{
    constexpr int N = L::kLanes;
    const Tables& T = GetTables();
    const D p = L::Set(y);
    int64_t calls = 0;
    for (int64_t start = 0; start < n; start += 64) {
        const int64_t end = n - start < 64 ? n : start + 64;
        uint64_t bits = 0;
        int64_t i = start;
        for (; i + N <= end; i += N) {
            const D v = L::Load(x + i);
            D r;
            M keep;
            PowLanes<true>(T, v, x + i, p, r, keep);
            L::Store(out + i, L::Pick(keep, r, v));
            bits |= static_cast<uint64_t>(~L::Bits(keep) & ((1 << N) - 1)) << (i - start);
        }
        if (i < end && end - i < N - 1) {
            // One or two values left: sooner one by one, with the others.
            for (int64_t l = i; l < end; ++l) out[l] = x[l];
            bits |= ((uint64_t{1} << (end - i)) - 1) << (i - start);
        } else if (i < end) {
            // The last values: the lanes past the end compute on 1 and are
            // neither stored nor counted.
            const int left = static_cast<int>(end - i);
            const D v = L::LoadFirst(x + i, left);
            D r;
            M keep;
            PowLanes<false>(T, v, nullptr, p, r, keep);
            L::StoreFirst(out + i, L::Pick(keep, r, v), left);
            bits |= static_cast<uint64_t>(~L::Bits(keep) & ((1 << left) - 1)) << (i - start);
        }
        if (bits) {
            L::Clean();
            do {
                double& o = out[start + __builtin_ctzll(bits)];
                o = std::pow(o, y);
                ++calls;
                bits &= bits - 1;
            } while (bits);
        }
    }
    L::Clean();
    return calls;
}

