/*
 * Two-sphere contact: an elastic exchange of the velocity parts along the line of centres, and
 * whether a short step along the velocities shrinks the gap.
 */
#include "ksvlib/foundation/KSVPhysics.h"

#include <algorithm>

bool KSVPhysics::CalcElasticCollision(const m_struct_particle& p1, const m_struct_particle& p2, float distance,
                                      KSVVector3f* newVelocity1, KSVVector3f* newVelocity2)
{
    if (newVelocity1) *newVelocity1 = p1.velocity;
    if (newVelocity2) *newVelocity2 = p2.velocity;
    if (distance < 0.0f) distance = (p1.position - p2.position).Length();
    if (distance > p1.radius + p2.radius) return false;
    // Coincident centres give no normal, so the outputs keep the old velocities copied above while
    // contact is still reported.
    if (distance >= 1e-18f && (newVelocity1 || newVelocity2)) {
        // One-dimensional elastic exchange of the normal parts; tangential parts stay.
        const KSVVector3f n = (p1.position - p2.position) * (1.0f / distance);
        const KSVVector3f a1 = n * n.Dot(p1.velocity);
        const KSVVector3f a2 = n * n.Dot(p2.velocity);
        const float m1 = p1.mass, m2 = p2.mass, M = m1 + m2;
        // With equal masses the factors become 0 and 1, so the normal parts swap: a1 goes to
        // particle 2 and a2 to particle 1.
        if (newVelocity1) *newVelocity1 = p1.velocity - a1 + a1 * ((m1 - m2) / M) + a2 * (2.0f * m2 / M);
        if (newVelocity2) *newVelocity2 = p2.velocity - a2 + a1 * (2.0f * m1 / M) + a2 * ((m2 - m1) / M);
    }
    return true;
}

bool KSVPhysics::GetParticlesMovingTowardEachOther(const m_struct_particle& p1, const m_struct_particle& p2,
                                                   float distance)
{
    if (distance < 0.0f) distance = (p1.position - p2.position).Length();
    const float s = std::max(p1.velocity.Length(), p2.velocity.Length());
    KSVVector3f x1 = p1.position, x2 = p2.position;
    if (s > 0.0f) {
        // The faster particle covers a tenth of the gap.
        const float t = 0.1f * distance / s;
        x1 += p1.velocity * t;
        x2 += p2.velocity * t;
    }
    // Strictly closer: two resting particles, or a step that keeps the gap, answer false.
    return (x1 - x2).LengthSquared() < distance * distance;
}
