#pragma once
// Umbrella header: every public header of the library, one line each, sorted.
#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVDataTypes.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVRay.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/mesh/KSVGeometry.h"
