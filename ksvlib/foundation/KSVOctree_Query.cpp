#include "ksvlib/foundation/KSVOctree.h"

int KSVOctree::FindNeighbors(int, float, unsigned char, int, m_struct_1xLONG_1xfloat*, int*) const { return -1; }
int KSVOctree::FindNeighbors(int, const KSVVector3f&, float, float, float, unsigned char, int, m_struct_1xLONG_2xfloat*,
                             int*) const
{
    return -1;
}
int KSVOctree::GetNumNeighbors(int, float, int) const { return -1; }
int KSVOctree::FindClosestElement(const KSVVector3f&, float&) const { return -1; }
void KSVOctree::FindNodesAndLeavesFromAngularSize(int, float, float, float, const void**, int, int* a, int* b,
                                                  int* c) const
{
    *a = *b = *c = 0;
}
bool KSVOctree::GetMassAndCenterOfMass(const void*, unsigned char, KSVVector3f&, float&) const { return false; }
const void* KSVOctree::FindNeighborNodeLeaf(const void*, unsigned char, int) const { return nullptr; }
