#pragma once
// Control-point curve (declared only: the curve tools are not part of this build).
class KSVCurve;
