/*
 * Checks KSVPhysics' elastic collision response and its approach test against tables of particle
 * pairs, each given in braces as position, velocity, radius and mass. One loop runs every case,
 * compares both outputs component by component, then repeats the call with only the second output.
 */
#include <gtest/gtest.h>

#include "ksvlib/foundation/KSVPhysics.h"

using Particle = KSVPhysics::m_struct_particle;

TEST(KSVPhysics, ElasticCollision)
{
    struct Case
    {
        const char* what;
        Particle p1, p2;
        float distance;
        bool contact;
        KSVVector3f v1, v2;
    };
    // Light on heavy: masses 1 and 3 at speed 2 give (1-3)/4*2 = -1 and 2*1/4*2 = 1. A distance of
    // -1 lets the positions decide, while 1.5 overrides touching positions.
    const Case cases[] = {
        {"equal masses head-on swap their normal velocities", {{0, 0, 0}, {1, 2, 0}, 0.5f, 1}, {{1, 0, 0}, {-1, 0, 0}, 0.5f, 1},
         -1.0f, true, {-1, 2, 0}, {1, 0, 0}},
        {"light on heavy at rest", {{0, 0, 0}, {2, 0, 0}, 1, 1}, {{1.5f, 0, 0}, {0, 0, 0}, 1, 3}, -1.0f, true,
         {-1, 0, 0}, {1, 0, 0}},
        {"given distance beyond the radii", {{0, 0, 0}, {1, 0, 0}, 0.5f, 1}, {{1, 0, 0}, {-1, 0, 0}, 0.5f, 1}, 1.5f,
         false, {1, 0, 0}, {-1, 0, 0}},
        {"apart: velocities kept", {{0, 0, 0}, {1, 0, 0}, 0.5f, 1}, {{1.01f, 0, 0}, {-1, 0, 0}, 0.5f, 1}, -1.0f,
         false, {1, 0, 0}, {-1, 0, 0}},
        {"same place: contact, velocities kept", {{1, 1, 1}, {1, 0, 0}, 0.5f, 1}, {{1, 1, 1}, {0, 1, 0}, 0.5f, 1},
         -1.0f, true, {1, 0, 0}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        // Filled with 9s, so the cases that keep their velocities show the outputs were still
        // written.
        KSVVector3f v1{9, 9, 9}, v2{9, 9, 9};
        EXPECT_EQ(KSVPhysics::CalcElasticCollision(c.p1, c.p2, c.distance, &v1, &v2), c.contact) << c.what;
        for (int k = 0; k < 3; ++k) {
            // Indexes x, y and z as three consecutive floats.
            EXPECT_NEAR((&v1.x)[k], (&c.v1.x)[k], 1e-6f) << c.what;
            EXPECT_NEAR((&v2.x)[k], (&c.v2.x)[k], 1e-6f) << c.what;
        }
        // One output alone gets the same answer.
        KSVVector3f only{9, 9, 9};
        // A null first output must not stop the second from being filled.
        KSVPhysics::CalcElasticCollision(c.p1, c.p2, c.distance, nullptr, &only);
        EXPECT_NEAR(only.x, c.v2.x, 1e-6f) << c.what;
    }
    // With both outputs null, the call still reports contact.
    EXPECT_TRUE(KSVPhysics::CalcElasticCollision({{0, 0, 0}, {1, 0, 0}, 1, 1}, {{1, 0, 0}, {0, 0, 0}, 1, 1}, -1.0f,
                                                 nullptr, nullptr));
}

TEST(KSVPhysics, MovingTowardEachOther)
{
    struct Case
    {
        const char* what;
        Particle p1, p2;
        bool approaching;
    };
    // Only the closing speed along the line between centres counts: a sideways speed of 5 gives
    // false, and a chase at 2 against 1 gives true.
    const Case cases[] = {
        {"both at rest", {{0, 0, 0}, {0, 0, 0}, 1, 1}, {{3, 0, 0}, {0, 0, 0}, 1, 1}, false},
        {"head-on", {{0, 0, 0}, {1, 0, 0}, 1, 1}, {{3, 0, 0}, {-1, 0, 0}, 1, 1}, true},
        {"one chases a slower one", {{0, 0, 0}, {2, 0, 0}, 1, 1}, {{3, 0, 0}, {1, 0, 0}, 1, 1}, true},
        {"moving apart", {{0, 0, 0}, {-1, 0, 0}, 1, 1}, {{3, 0, 0}, {1, 0, 0}, 1, 1}, false},
        {"passing sideways", {{0, 0, 0}, {0, 5, 0}, 1, 1}, {{3, 0, 0}, {0, 0, 0}, 1, 1}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KSVPhysics::GetParticlesMovingTowardEachOther(c.p1, c.p2, -1.0f), c.approaching) << c.what;
}
