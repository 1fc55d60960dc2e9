// Placeholders for the .kdx2 reader and writer so the
// library links while those formats are written; both answer "file format not
// yet implemented." This file goes away when the real ones land.
#include "ksvlib/mesh/KSVGeometry.h"

static constexpr int kNotYetImplemented = 54;

int KSVGeometry::KDX2_Load(const char*, unsigned char, unsigned char, unsigned char) { return kNotYetImplemented; }
int KSVGeometry::KDX2_Save(const char*, unsigned char, unsigned char, unsigned char, unsigned char)
{
    return kNotYetImplemented;
}
