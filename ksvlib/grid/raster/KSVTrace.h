#pragma once
// Shadow tracing for the volume renderer: how much a shadow ray toward a light
// is blocked by the objects of a scene, each a ray-marched density grid or a
// polygon mesh. Stateless and read-only: any number of threads may trace.
#include "ksvlib/foundation/KSVRay.h"

class KSVGrid;
class KSVGeometry;
struct KSVTransformation;

class KSVTrace
{
public:
    struct m_struct_shadowFactors
    {
        float unused;
        float selfShadow;  // how strongly the object shadows itself
        float cast;        // how strongly it shadows other objects
        float receive;     // how strongly other objects' shadows fall on it
    };

    // A scene object that casts and receives shadows. Defined beside the
    // ray-march parameters it points to (KSVGrid.h).
    struct m_struct_object;

    // The shadow density in [0, 1] along `ray` up to maxDistance: the other
    // objects of the list (grids marched, meshes hit) and, with selfShadow,
    // the receiving object itself (its grid marched, or its mesh hit away from
    // the receiving polygon and its smooth neighbours). With accumulate each
    // contribution fills only what is left (c * (1 - density)).
    static float GetShadowDensity(KSVRay& ray, m_struct_object& self, int selfPolygon, bool selfShadow,
                                  bool selfFirst, m_struct_object** objects, int count, float maxDistance,
                                  bool accumulate);
};

#include "ksvlib/grid/storage/KSVGrid.h"
