#pragma once
// Contact of two spherical particles: the elastic exchange of their velocities
// along the line of centres, and whether they are closing in.
#include "ksvlib/foundation/KSVVector.h"

class KSVPhysics
{
public:
    KSVPhysics() = delete;

    struct m_struct_particle
    {
        KSVVector3f position;
        KSVVector3f velocity;
        float radius;
        float mass;
    };

    // A negative distance is measured from the positions. True when the
    // spheres touch or overlap; then the given outputs receive the velocities
    // after an elastic collision (otherwise the unchanged velocities).
    static bool CalcElasticCollision(const m_struct_particle& p1, const m_struct_particle& p2, float distance,
                                     KSVVector3f* newVelocity1, KSVVector3f* newVelocity2);
    // True when a short step along the velocities brings the centres closer.
    static bool GetParticlesMovingTowardEachOther(const m_struct_particle& p1, const m_struct_particle& p2,
                                                  float distance);
};
