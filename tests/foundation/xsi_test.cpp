/*
 * Calls every KSVXSI entry point with sentinel-filled arguments, then checks the fixed code each
 * one returns and that no output argument, pointer, counter or memory record was touched. Bounds,
 * a camera filled with a byte pattern, counts, flags, an angle and pointers into one small buffer
 * are set first. Every call runs while the row table is built, and only afterwards are the
 * sentinels compared. A second test checks that Clear treats the memory record differently
 * depending on its track flag and leaves m_state as it was.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ksvlib/curves/KSVCurve.h"
#include "ksvlib/foundation/KSVXSI.h"
#include "ksvlib/grid/raster/KSVLight.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVParticle.h"

TEST(KSVXSI, EntryPointsAnswerFixedResultsAndLeaveOutputsAlone)
{
    KSVXSI xsi;
    XSI::X3DObject obj;
    XSI::CString name, msg, s[6];
    XSI::CStringArray names;
    XSI::CRef ref;
    XSI::Camera sdkCam;
    XSI::Light sdkLight;
    XSI::CDoubleArray dbl;
    XSI::CLongArray l0, l1;
    XSI::CFloatArray f0, f1, f2;
    KSVGeometry geo;
    KSVMemory mem;

    // The minimum lies above the maximum, a pair no bounding-box result would leave in place, so a
    // write to either shows in the final checks.
    KSVVector3f mn{7, 8, 9}, mx{-1, -2, -3};
    KSVCamera cam;
    // Every byte of the camera becomes the same pattern and a copy is kept, so the byte comparison
    // after the calls catches a write to any field.
    std::memset(&cam, 0x5A, sizeof(cam));
    KSVCamera camBefore = cam;
    // One aligned 64-byte buffer is viewed as a light, a light array, particles, curves and a line
    // set. The later checks compare only these pointer values, which shows that no call reseated
    // them.
    alignas(16) unsigned char lightStorage[64];
    KSVLight& light = *reinterpret_cast<KSVLight*>(lightStorage);
    KSVLight* lights = reinterpret_cast<KSVLight*>(lightStorage);
    KSVParticle* particles = reinterpret_cast<KSVParticle*>(lightStorage);
    KSVCurve* curves = reinterpret_cast<KSVCurve*>(lightStorage);
    KSVVector3f* positions = &mn;
    float* radii = &mx.x;
    void* data = &mn;
    void* dataArr[2] = {&mn, &mx};
    // Each counter, index and flag gets its own value, and each is checked again after the calls.
    int count = 42, counts[2] = {3, 4}, i0 = 11, i1 = 12;
    bool b0 = true, b1 = false, got = true;
    double angle = 0.25;
    const ksv_enum_dataTypeFormats types[2] = {ksv_dataTypeFloat, ksv_dataTypeVector3f};
    KSVGrid::m_struct_hLineObject* lineSet =
        reinterpret_cast<KSVGrid::m_struct_hLineObject*>(lightStorage);

    struct Row
    {
        const char* what;
        int result, expected;
    };
    // The calls run in row order while the array is built, before any check. The expected codes
    // are -127 for the camera and light reads; 217 for the scene-light read, three of the four
    // geometry reads and the node-data call; and 0 for the rest.
    const Row rows[] = {
        {"SetX3DObjectFromName", xsi.SetX3DObjectFromName(obj, name), 0},
        {"GetBoundingBox points", xsi.GetBoundingBox(dbl, nullptr, mn, mx), 0},
        {"GetBoundingBox object", xsi.GetBoundingBox(obj, 1.0, true, mn, mx), 0},
        {"GetBoundingBox name", xsi.GetBoundingBox(name, 1.0, false, mn, mx), 0},
        {"GetTransformation", xsi.GetTransformation(obj, 1.0, nullptr, nullptr), 0},
        {"GetCamera sdk", xsi.GetCamera(sdkCam, 1.0, cam, msg), -127},
        {"GetCamera ref", xsi.GetCamera(ref, 1.0, cam, msg), -127},
        {"GetCamera name", xsi.GetCamera(name, 1.0, cam, msg), -127},
        {"GetLight sdk", xsi.GetLight(sdkLight, 1.0, true, light), -127},
        {"GetLight name", xsi.GetLight(name, 1.0, true, light), -127},
        {"GetLightsFromScene", xsi.GetLightsFromScene(1.0, true, false, name, mem, lights, count), 217},
        {"GetGeometryFromX3DObject mesh",
         xsi.GetGeometryFromX3DObject(obj, geo, 1.0, 'a', nullptr, true, true, 1, 2, 3, true, true, 1.0), 217},
        {"GetGeometryFromX3DObjects", xsi.GetGeometryFromX3DObjects(names, geo, 1.0, 'a', true), 217},
        {"GetGeometryFromX3DObject attributes",
         xsi.GetGeometryFromX3DObject(name, geo, 1.0, true, &got, true, &got, true, &got, s[0], s[1], s[2], s[3],
                                      s[4], s[5]),
         217},
        {"GetGeometryFromX3DObject arrays",
         xsi.GetGeometryFromX3DObject(obj, 1.0, true, dbl, l0, l1, i0, b0, f0, true, f1, true, f2, true, s[0], s[1],
                                      s[2], s[3], s[4], s[5]),
         0},
        {"GetX3DObjectGeometryApproximationParameters",
         xsi.GetX3DObjectGeometryApproximationParameters(name, 1.0, i0, i1, b0, b1, angle), 0},
        {"GetX3DObjectAsHLineSet",
         xsi.GetX3DObjectAsHLineSet(obj, 0.1f, 2, 1.0, ksv_planeXY, "a", "b", true, mem, *lineSet, &geo, msg), 0},
        {"GetX3DObjectsAsHLineSet", xsi.GetX3DObjectsAsHLineSet(names, 0.1f, 1.0, ksv_planeXZ, mem, *lineSet, msg), 0},
        {"GetX3DObjectAsPositionSet",
         xsi.GetX3DObjectAsPositionSet(names, 0.1f, 1.0, nullptr, nullptr, mem, positions, count, nullptr, msg), 0},
        {"GetICEDataAsSphereSet",
         xsi.GetICEDataAsSphereSet(obj, 1.0, mem, count, positions, radii, &data, name, ksv_dataTypeFloat, &data, name,
                                   ksv_dataTypeFloat, msg, true),
         0},
        {"GetICEDataAsParticleSet",
         xsi.GetICEDataAsParticleSet(name, 1.0, 0.04, true, mem, count, particles, true, true, true, true, true, true,
                                     msg, true),
         0},
        {"GetICEDataAsCurveSet",
         xsi.GetICEDataAsCurveSet(obj, 1.0, true, mem, count, curves, 2, true, true, true, true, true, true, msg,
                                  true),
         0},
        {"GetICEData several", xsi.GetICEData(obj, 1.0, mem, 2, names, types, dataArr, counts, msg), 0},
        {"GetICEData one", xsi.GetICEData(name, 1.0, mem, name, ksv_dataTypeFloat, data, count, msg), 0},
        {"SetKSVGeometryNodeDataFromX3DObjectICEData",
         xsi.SetKSVGeometryNodeDataFromX3DObjectICEData(geo, obj, 1.0, name, true, name, true, false), 217},
    };
    // Each mismatch reports the row's label, so a failing entry point is named without stopping
    // the others.
    for (const Row& r : rows) EXPECT_EQ(r.result, r.expected) << r.what;

    EXPECT_EQ(mn, (KSVVector3f{7, 8, 9}));
    EXPECT_EQ(mx, (KSVVector3f{-1, -2, -3}));
    EXPECT_EQ(std::memcmp(&cam, &camBefore, sizeof(cam)), 0);
    EXPECT_EQ(lights, reinterpret_cast<KSVLight*>(lightStorage));
    EXPECT_EQ(particles, reinterpret_cast<KSVParticle*>(lightStorage));
    EXPECT_EQ(curves, reinterpret_cast<KSVCurve*>(lightStorage));
    EXPECT_EQ(positions, &mn);
    EXPECT_EQ(radii, &mx.x);
    EXPECT_EQ(data, static_cast<void*>(&mn));
    EXPECT_EQ(dataArr[0], static_cast<void*>(&mn));
    EXPECT_EQ(dataArr[1], static_cast<void*>(&mx));
    EXPECT_EQ(count, 42);
    EXPECT_EQ(counts[0], 3);
    EXPECT_EQ(counts[1], 4);
    EXPECT_EQ(i0, 11);
    EXPECT_EQ(i1, 12);
    EXPECT_TRUE(b0);
    EXPECT_FALSE(b1);
    EXPECT_TRUE(got);
    EXPECT_EQ(angle, 0.25);
    // No vertex was put into geo, and nothing was charged to mem by any call.
    EXPECT_EQ(geo.numVert, 0);
    EXPECT_EQ(mem.currentBytes, 0);
}

TEST(KSVXSI, ClearResetsTheMemoryRecordAndKeepsTheState)
{
    KSVXSI xsi;
    // A nonzero state that Clear must leave as it was.
    xsi.m_state = 5;
    xsi.memory.track = 1;
    xsi.memory.currentBytes = 100;
    xsi.memory.peakBytes = 300;
    xsi.memory.limitOn = 1;
    xsi.memory.limitBytes = 1000;
    // With track set, Clear keeps the current and peak byte counts and only drops the limit.
    xsi.Clear();
    EXPECT_EQ(xsi.memory.currentBytes, 100);
    EXPECT_EQ(xsi.memory.peakBytes, 300);
    EXPECT_EQ(xsi.memory.limitOn, 0);
    EXPECT_EQ(xsi.memory.limitBytes, 0);
    EXPECT_EQ(xsi.m_state, 5);

    // With track off, Clear turns tracking on and zeroes both counts, including the peak of 300
    // left from before.
    xsi.memory.track = 0;
    xsi.memory.currentBytes = 100;
    xsi.Clear();
    EXPECT_EQ(xsi.memory.track, 1);
    EXPECT_EQ(xsi.memory.currentBytes, 0);
    EXPECT_EQ(xsi.memory.peakBytes, 0);
}
