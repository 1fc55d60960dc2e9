// The scan's wide road, included by KSVOctree_Scan.cpp inside a namespace of
// its own after `L` (the lane operations, L::kLanes wide) and
// KSV_SCAN_TARGET (the instruction set's function attribute) are defined,
// so that one kernel serves every lane width. Not a header of its own (no
// include guard).

// ScanNear's records, L::kLanes places at a time: the squared distances of
// the whole vectors are kept and their near lanes come out as one mask, then
// in lane order (one branch per run, not one per vector, which the processor
// cannot foretell where a few lanes are near); the last places go one by one.
KSV_SCAN_TARGET int Near(const ListPositions& lp, int from, int to, const KSVVector3f& p, float below, int self,
                         NearRecord* out)
{
    using F = L::F;
    const F px = L::Set(p.x), py = L::Set(p.y), pz = L::Set(p.z), limit = L::Set(below);
    const int whole = from + ((to - from) & ~(L::kLanes - 1));
    float d[kMostScan];
    uint64_t bits = 0;
    for (int j = from; j < whole; j += L::kLanes) {
        const F dx = L::Sub(px, L::Load(lp.x + j));
        const F dy = L::Sub(py, L::Load(lp.y + j));
        const F dz = L::Sub(pz, L::Load(lp.z + j));
        const F d2 = L::Add(L::Add(L::Mul(dx, dx), L::Mul(dy, dy)), L::Mul(dz, dz));
        L::Store(d + (j - from), d2);
        bits |= uint64_t(L::Bits(L::Lt(d2, limit))) << (j - from);
    }
    const int n = TakeMasked(lp, from, bits, d, self, out);
    return n + NearPlain(lp, whole, to, p, below, self, out + n);
}
