#include "ksvlib/foundation/KSVOctree.h"

// Placeholder until the build lands: every build reports "not yet implemented".
const int KSVOctree::m_arrayOfNeighborIDs[26] = {0xAAA, 0x0AA, 0xBAA, 0xA0A, 0x00A, 0xB0A, 0xABA, 0x0BA, 0xBBA,
                                                 0xAA0, 0x0A0, 0xBA0, 0xA00, 0xB00, 0xAB0, 0x0B0, 0xBB0, 0xAAB,
                                                 0x0AB, 0xBAB, 0xA0B, 0x00B, 0xB0B, 0xABB, 0x0BB, 0xBBB};

int KSVOctree::Build(const void*, int, int, const void*, float, int, unsigned char, unsigned char, unsigned char,
                     unsigned char, unsigned char, float, ksv_enum_threading, m_callback_getElementPosition,
                     m_callback_getElementFloat, m_callback_getElementFloat, unsigned char, ksv_callback_progress,
                     void*, unsigned char, unsigned char)
{
    return 17;
}

void KSVOctree::Clear() {}
void KSVOctree::FreeBranch(m_struct_Node*) {}
