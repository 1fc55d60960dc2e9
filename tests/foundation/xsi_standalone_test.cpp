// The host bridge header stands on the foundation alone: it names the mesh,
// grid, curve and particle types but needs none of their definitions.
#include "ksvlib/foundation/KSVXSI.h"

#include <gtest/gtest.h>

#include <type_traits>

class KSVGrid;

namespace {

template <class T, class = void>
struct Defined : std::false_type
{
};
template <class T>
struct Defined<T, decltype(void(sizeof(T)))> : std::true_type
{
};

}  // namespace

TEST(KSVXSI, HeaderNeedsNothingAboveTheFoundation)
{
    EXPECT_FALSE(Defined<KSVGrid>::value);
    EXPECT_FALSE(Defined<KSVHLineObject>::value);
    EXPECT_FALSE(Defined<KSVLight>::value);
    EXPECT_FALSE(Defined<KSVCurve>::value);
    EXPECT_FALSE(Defined<KSVParticle>::value);
    EXPECT_FALSE(Defined<KSVGeometry>::value);
    EXPECT_TRUE(Defined<KSVCamera>::value);
}
