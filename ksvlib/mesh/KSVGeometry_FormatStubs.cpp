// Placeholders for the Wavefront and RealFlow readers and writers so the
// library links while those formats are written; each answers "file format not
// yet implemented." This file goes away when the real ones land.
#include "ksvlib/mesh/KSVGeometry.h"

static constexpr int kNotYetImplemented = 54;

int KSVGeometry::WAVEFRONT_Load(const char*, unsigned char, unsigned char, const char*, unsigned char)
{
    return kNotYetImplemented;
}
int KSVGeometry::WAVEFRONT_Save(const char*, unsigned char, unsigned char) { return kNotYetImplemented; }
int KSVGeometry::REALFLOW_Load(const char*, unsigned char, unsigned char) { return kNotYetImplemented; }
int KSVGeometry::REALFLOW_Save(const char*, unsigned char, unsigned char) { return kNotYetImplemented; }
