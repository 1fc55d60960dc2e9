#pragma once
// One placed particle shape (declared only: the particle tools are not part of
// this build).
struct KSVParticle;
