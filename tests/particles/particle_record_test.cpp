/*
 * Checks the particle record made by BoxRecord and ComposeMatrix: its fields, its 4x4 matrix with
 * scaled rotation rows first and position in the last row, and that its leading bytes read as a
 * KSVTransformation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "ksvlib/particles/KSVParticle.h"

// Aggregate, so KSVParticle p{} zeroes every field before a test fills it.
static_assert(std::is_aggregate<KSVParticle>::value, "filled field by field by its users");

TEST(KSVParticle, BoxRecordOfMinMax)
{
    // From min (-1, 2, 0.5) and max (3, 2, 4.5): the half extents (2, 0, 2) become the scale and
    // the midpoint (1, 2, 2.5) the position; the flat y gives an all-zero second row.
    const KSVParticle p = KSVParticle::BoxRecord(KSVVector3f{-1.0f, 2.0f, 0.5f}, KSVVector3f{3.0f, 2.0f, 4.5f});
    EXPECT_EQ(p.scale, (KSVVector3f{2.0f, 0.0f, 2.0f}));
    EXPECT_EQ(p.position, (KSVVector3f{1.0f, 2.0f, 2.5f}));
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&p.rotation, identity, sizeof identity), 0);
    const float matrix[16] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 2, 2.5f, 1};
    EXPECT_EQ(std::memcmp(&p.matrix, matrix, sizeof matrix), 0);
    EXPECT_EQ(p.velocity, (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(p.color.r, 1.0f);
    EXPECT_EQ(p.color.g, 1.0f);
    EXPECT_EQ(p.color.b, 1.0f);
    EXPECT_EQ(p.color.a, 1.0f);
    EXPECT_EQ(p.shape, KSVParticle::shapeBox);
    EXPECT_EQ(p.shape, 5);
    EXPECT_EQ(p.instance, nullptr);
    EXPECT_EQ(p.instanceRef, nullptr);
    // The box's corners are the unit cube's corners through the matrix.
    EXPECT_EQ(TransformPoint(p.matrix, -1, -1, -1), (KSVVector3f{-1.0f, 2.0f, 0.5f}));
    EXPECT_EQ(TransformPoint(p.matrix, 1, 1, 1), (KSVVector3f{3.0f, 2.0f, 4.5f}));
}

TEST(KSVParticle, ComposedMatrixScalesRotationRowsAndReadsAsTransformation)
{
    KSVParticle p{};
    p.scale = KSVVector3f{2.0f, 3.0f, 4.0f};
    p.rotation = KSVMatrix3f{0, 1, 0, -1, 0, 0, 0, 0, 1};  // a quarter turn about z
    p.position = KSVVector3f{10.0f, 20.0f, 30.0f};
    p.matrix = KSVParticle::ComposeMatrix(p.scale, p.rotation, p.position);
    // Rotation row 0 (0, 1, 0) times 2 and row 1 (-1, 0, 0) times 3 make the first two rows.
    const float want[16] = {0, 2, 0, 0, -3, 0, 0, 0, 0, 0, 4, 0, 10, 20, 30, 1};
    EXPECT_EQ(std::memcmp(&p.matrix, want, sizeof want), 0);
    // Local +x goes along the first rotation row, scaled.
    EXPECT_EQ(TransformPoint(p.matrix, 1, 0, 0), (KSVVector3f{10.0f, 22.0f, 30.0f}));

    // The record's leading fields read as a transformation, byte for byte.
    static_assert(sizeof(KSVTransformation) <= sizeof(KSVParticle), "the record starts with a transformation");
    KSVTransformation t;
    // memcpy copies the prefix without reading the record through a pointer of another type.
    std::memcpy(&t, &p, sizeof t);
    EXPECT_EQ(t.scale[1], 3.0f);
    EXPECT_EQ(t.rotation.m3, -1.0f);
    EXPECT_EQ(t.position[2], 30.0f);
    EXPECT_EQ(t.matrix.m12, 10.0f);
}
