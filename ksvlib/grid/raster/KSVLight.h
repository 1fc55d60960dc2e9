#pragma once
// Light source of the volume renderer (declared only: the renderer is not part
// of this build).
struct KSVLight;
