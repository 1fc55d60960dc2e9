// The Modo reader's surfaces, triangle-soup sampling, render elements and
// viewport drawing, through the host stand-in.
#include <cstring>

#include "modo_fixture.h"

namespace modotest {
namespace {

class ModoSurface : public ModoPlugin
{
protected:
    // An item on the quad fixture, loaded through the surface road; its bin.
    void LoadQuad(bool uvws = false)
    {
        // The fixture file is written as frame 1 of the "quad.#" pattern before any setting is
        // made, so the surface fetched below reads the quad with its motions, and with its UVWs
        // only when asked.
        MakeItem();
        WriteQuadKsv("quad.1.ksv");
        UseFile("quad.#", 0);
        Set("vnLs_flLoadMotions", "on");
        if (uvws) Set("vnLs_flLoadUVWs", "on");
        // The surface is taken only after every setting above is in place.
        surf_ = GetSurface();
        ASSERT_TRUE(surf_);
        void* obj = nullptr;
        // Bin 0 is the only bin the surface has; the returned object is wrapped in a Ref so
        // TearDown releases it.
        ASSERT_EQ(Surface()->BinByIndex(0, &obj), LXe_OK);
        bin_ = Ref(obj);
    }
    ILxSurface* Surface() { return Ifc<ILxSurface>(surf_.get(), LXu_SURFACE); }
    ILxTableauSurface* BinSurface() { return Ifc<ILxTableauSurface>(bin_.get(), LXu_TABLEAUSURFACE); }

    // SetVertex's code is checked against the expected one, but sampling goes on either way. The
    // returned soup lives in soup_, so it is replaced by the next call and released in TearDown.
    TriangleSoup& Sample(ILxTableauSurface* ts, const Ref& desc, LxResult wantSetVertex = LXe_OK)
    {
        EXPECT_EQ(ts->SetVertex(desc.get()), wantSetVertex);
        soup_ = Make<TriangleSoup>();
        // An all-zero box with a scale of 1.0 is passed for every sample in these tests.
        LXtTableauBox box = {0, 0, 0, 0, 0, 0};
        EXPECT_EQ(ts->Sample(box, 1.0f, soup_.get()), LXe_OK);
        return *static_cast<TriangleSoup*>(soup_.get());
    }

    void TearDown() override
    {
        // Soup, bin and surface are released, last taken first, before the base fixture's own
        // teardown runs.
        soup_.reset();
        bin_.reset();
        surf_.reset();
        ModoPlugin::TearDown();
    }

    // References to the surface, its first bin and the last sampled soup, kept so tests can drop
    // them in a chosen order.
    Ref surf_, bin_, soup_;
};

TEST_F(ModoSurface, QuadSampledAsTwoConnectedTriangles)
{
    LoadQuad();
    TriangleSoup& soup = Sample(BinSurface(), RenderVertexDesc());
    // One segment, and the quad split along its 0-2 diagonal into two triangles that share corners
    // 0 and 2.
    EXPECT_EQ(soup.segments, (std::vector<std::pair<unsigned, unsigned>>{{1u, 3u}}));
    EXPECT_EQ(soup.events, "SVVVVPCP");
    EXPECT_EQ(soup.triangles, (std::vector<std::array<unsigned, 3>>{{0, 1, 2}, {0, 2, 3}}));
    ASSERT_EQ(soup.vertices.size(), 4u);
    // Corners in their order in the soup, as (x, y); every z is 0.
    const float pos[4][2] = {{-1, 0}, {3, 0}, {3, 2}, {-1, 2}};
    for (int i = 0; i < 4; ++i) {
        const auto& v = soup.vertices[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(v[0], pos[i][0]);
        EXPECT_EQ(v[1], pos[i][1]);
        EXPECT_EQ(v[3], pos[i][0]);  // opos repeats pos
        EXPECT_EQ(v[4], pos[i][1]);
        // With the layout's offsets, the normal starts at 6, so v[8] is its z component.
        EXPECT_FLOAT_EQ(std::fabs(v[8]), 1.0f);  // the flat quad's normal is along z
        // The velocity starts at offset 9, so v[11] is its z component, the motion loaded from the
        // fixture.
        EXPECT_EQ(v[11], 0.5f);                  // motion z
        // No UVWs loaded: the texture takes the position's x and y.
        EXPECT_EQ(v[12], pos[i][0]);
        EXPECT_EQ(v[13], pos[i][1]);
    }
    // The soup saw the item's box: x from -1 to 3, z up to the moved points.
    ASSERT_EQ(soup.boxes.size(), 1u);
    // Min x, y, z, then max x, y, z: the top z of 0.5 is the motion z.
    EXPECT_EQ(soup.boxes[0], (std::array<float, 6>{-1, 0, 0, 3, 2, 0.5f}));
}

TEST_F(ModoSurface, VertexFeaturesFollowTheHostsLayout)
{
    // UVWs are loaded so the texture feature carries real coordinates rather than the position
    // fallback.
    LoadQuad(true);
    // setVertex is SetVertex's expected code; motion and texture say whether the velocity and uv
    // are written into the vertex.
    struct Case
    {
        const char* what;
        std::vector<VertexDesc::Feature> features;
        LxResult setVertex;
        bool motion, texture;
    };
    const VertexDesc::Feature pos{LXiTBLX_BASEFEATURE, "pos", 0, LXe_OK};
    const VertexDesc::Feature vel{LXiTBLX_BASEFEATURE, "vel", 9, LXe_OK};
    const VertexDesc::Feature txuv{LXiTBLX_TVERTEX, "Texture", 12, LXe_OK};
    const VertexDesc::Feature dpdu{LXiTBLX_DPDU, "Texture", 15, LXe_OK};
    // SetVertex answers LXe_FALSE when vel or dpdu is missing, or when the host answers the dpdu
    // or texture feature with a code other than LXe_OK. The uv is written only when both texture
    // and dpdu are present and accepted. Offsets past the end only drop that feature: vel at 19
    // plus three floats would run to 22, past 21, so no motion is written, yet SetVertex still
    // says LXe_OK.
    const Case cases[] = {
        {"all", {pos, vel, txuv, dpdu}, LXe_OK, true, true},
        {"no vel", {pos, txuv, dpdu}, LXe_FALSE, false, false},
        {"no dpdu", {pos, vel, txuv}, LXe_FALSE, true, false},
        {"dpdu positive", {pos, vel, txuv, {LXiTBLX_DPDU, "Texture", 15, LXe_FALSE}}, LXe_FALSE, true, false},
        {"TXUV refused", {pos, vel, {LXiTBLX_TVERTEX, "Texture", 12, LXe_FAILED}, dpdu}, LXe_FALSE, true, false},
        // Offsets that do not fit the 21-float vector are never written.
        {"vel past the end", {pos, {LXiTBLX_BASEFEATURE, "vel", 19, LXe_OK}, txuv, dpdu}, LXe_OK, false, true},
        {"texture past the end", {pos, vel, {LXiTBLX_TVERTEX, "Texture", 20, LXe_OK}, dpdu}, LXe_OK, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref desc = Make<VertexDesc>();
        static_cast<VertexDesc*>(desc.get())->features = c.features;
        TriangleSoup& soup = Sample(BinSurface(), desc, c.setVertex);
        ASSERT_EQ(soup.vertices.size(), 4u);
        // Corner 2 is at (3, 2) and carries uv (1, 1), so a written texture shows as 1 and an
        // unwritten one stays 0.
        const auto& v = soup.vertices[2];  // corner (3, 2) with uv (1, 1)
        EXPECT_EQ(v[0], 3.0f);
        EXPECT_EQ(v[11], c.motion ? 0.5f : 0.0f);
        EXPECT_EQ(v[12], c.texture ? 1.0f : 0.0f);
        EXPECT_EQ(v[13], c.texture ? 1.0f : 0.0f);
        // The last float stays zero in every case, so no feature placed near the end spills part
        // of itself into the vector.
        EXPECT_EQ(v[20], 0.0f);
    }
    // An object that is not a vertex descriptor and a null pointer are both turned away with
    // LXe_NOTAVAILABLE.
    Ref notADesc = Make<Opaque>();
    EXPECT_EQ(BinSurface()->SetVertex(notADesc.get()), LXe_NOTAVAILABLE);
    EXPECT_EQ(BinSurface()->SetVertex(nullptr), LXe_NOTAVAILABLE);
}

TEST_F(ModoSurface, FeatureTables)
{
    LoadQuad();
    struct Count
    {
        LXtID4 type;
        unsigned count;
    };
    // Four base features, one texture and one dpdu feature; colour types and an unknown type
    // report zero.
    for (const Count c : {Count{LXiTBLX_BASEFEATURE, 4}, Count{LXiTBLX_TVERTEX, 1}, Count{LXiTBLX_DPDU, 1},
                          Count{LXiTBLX_RGBA, 0}, Count{LXiTBLX_RGB, 0}, Count{LxID4('x', 'x', 'x', 'x'), 0}})
        EXPECT_EQ(BinSurface()->FeatureCount(c.type), c.count) << std::hex << c.type;

    struct Name
    {
        LXtID4 type;
        unsigned index;
        LxResult rc;
        const char* name;
    };
    // Indices past a type's count give LXe_OUTOFBOUNDS, and types with no features give
    // LXe_NOTFOUND.
    const Name names[] = {
        {LXiTBLX_BASEFEATURE, 0, LXe_OK, "pos"},       {LXiTBLX_BASEFEATURE, 1, LXe_OK, "opos"},
        {LXiTBLX_BASEFEATURE, 2, LXe_OK, "norm"},      {LXiTBLX_BASEFEATURE, 3, LXe_OK, "vel"},
        {LXiTBLX_BASEFEATURE, 4, LXe_OUTOFBOUNDS, ""}, {LXiTBLX_TVERTEX, 0, LXe_OK, "Texture"},
        {LXiTBLX_DPDU, 0, LXe_OK, "Texture"},          {LXiTBLX_DPDU, 1, LXe_OUTOFBOUNDS, ""},
        {LXiTBLX_RGB, 0, LXe_NOTFOUND, ""},            {LxID4('x', 'x', 'x', 'x'), 0, LXe_NOTFOUND, ""},
    };
    for (const Name& n : names) {
        // got starts empty, so the string check also proves failing calls leave the output
        // untouched.
        const char* got = "";
        EXPECT_EQ(BinSurface()->FeatureByIndex(n.type, n.index, &got), n.rc) << n.name;
        EXPECT_STREQ(got, n.name);
    }
}

TEST_F(ModoSurface, SurfaceHasOneDefaultBinAndTheHostBox)
{
    LoadQuad();
    unsigned count = 0;
    ASSERT_EQ(Surface()->BinCount(&count), LXe_OK);
    EXPECT_EQ(count, 1u);
    void* obj = nullptr;
    // Only index 0 exists; index 1 fails.
    EXPECT_EQ(Surface()->BinByIndex(1, &obj), LXe_FAILED);
    // Material and part tags each have one entry, "Default", and the bin reports the same through
    // its string tag interface.
    for (LXtID4 type : {LxID4('M', 'T', 'R', 'L'), LxID4('P', 'A', 'R', 'T')}) {
        ASSERT_EQ(Surface()->TagCount(type, &count), LXe_OK);
        EXPECT_EQ(count, 1u);
        const char* tag = nullptr;
        ASSERT_EQ(Surface()->TagByIndex(type, 0, &tag), LXe_OK);
        EXPECT_STREQ(tag, "Default");
        ASSERT_EQ(Ifc<ILxStringTag>(bin_.get(), LXu_STRINGTAG)->Get(type, &tag), LXe_OK);
        EXPECT_STREQ(tag, "Default");
    }

    LXtBBox box, binBox;
    ASSERT_EQ(Surface()->GetBBox(&box), LXe_OK);
    ASSERT_EQ(Ifc<ILxSurfaceBin>(bin_.get(), LXu_SURFACEBIN)->GetBBox(&binBox), LXe_OK);
    // The bin's box is byte-for-byte the surface's box.
    EXPECT_EQ(std::memcmp(&box, &binBox, sizeof(box)), 0);
    // Rows are min, max, extent and center: extent is max minus min, e.g. x: 3 - (-1) = 4, and
    // center is the midpoint, e.g. z: 0.5 / 2 = 0.25.
    const double want[4][3] = {{-1, 0, 0}, {3, 2, 0.5}, {4, 2, 0.5}, {1, 1, 0.25}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(box.min[i], want[0][i]);
        EXPECT_EQ(box.max[i], want[1][i]);
        EXPECT_EQ(box.extent[i], want[2][i]);
        EXPECT_EQ(box.center[i], want[3][i]);
    }
    LXtTableauBox tb;
    // The tableau box lists the minimum corner first and the maximum last, so tb[0] is min x and
    // tb[5] is max z.
    ASSERT_EQ(BinSurface()->Bound(tb), LXe_OK);
    EXPECT_EQ(tb[0], -1.0f);
    EXPECT_EQ(tb[5], 0.5f);

    // A bin factory failure.
    TheHost().failSpawnIn = 1;
    // With either spawn fault set on the host, BinByIndex reports LXe_FAILED.
    EXPECT_EQ(Surface()->BinByIndex(0, &obj), LXe_FAILED);
    TheHost().hollowSpawnIn = 1;
    EXPECT_EQ(Surface()->BinByIndex(0, &obj), LXe_FAILED);
}

TEST_F(ModoSurface, NothingSampledWhenLoadFailsOrHostSkips)
{
    LoadQuad();
    // The host is not interested in the box, or skips the segment, or fails it.
    struct Case
    {
        LxResult box, segment, answer;
        const char* events;
    };
    // A box answer of 0 stops sampling before any segment; a segment answer of 1 gives the segment
    // event but no vertices; a failed segment makes Sample return LXe_FAILED.
    for (const Case c : {Case{0, 0, LXe_OK, ""}, Case{1, 1, LXe_OK, "S"}, Case{1, LXe_FAILED, LXe_FAILED, "S"}}) {
        // The vertex layout is set again before each sample, so every case starts from the same
        // descriptor.
        ASSERT_EQ(BinSurface()->SetVertex(RenderVertexDesc().get()), LXe_OK);
        Ref soupRef = Make<TriangleSoup>();
        auto& soup = *static_cast<TriangleSoup*>(soupRef.get());
        soup.boxAnswer = c.box;
        soup.segmentAnswer = c.segment;
        LXtTableauBox box = {0, 0, 0, 0, 0, 0};
        EXPECT_EQ(BinSurface()->Sample(box, 1.0f, soupRef.get()), c.answer);
        EXPECT_EQ(soup.events, c.events);
    }

    // The first triangle of a quad failing keeps its second half back.
    {
        Ref soupRef = Make<TriangleSoup>();
        // This sample relies on the layout set in the last loop pass. The first polygon call
        // fails, the events stop after it, and Sample still returns LXe_OK.
        static_cast<TriangleSoup*>(soupRef.get())->failPolygonAt = 0;
        LXtTableauBox box = {0, 0, 0, 0, 0, 0};
        EXPECT_EQ(BinSurface()->Sample(box, 1.0f, soupRef.get()), LXe_OK);
        EXPECT_EQ(static_cast<TriangleSoup*>(soupRef.get())->events, "SVVVVP");
    }

    // A missing file: one bin, a zero box, no triangles.
    Set("vnLs_flName", "gone.#");
    surf_ = GetSurface();
    LXtBBox box;
    ASSERT_EQ(Surface()->GetBBox(&box), LXe_OK);
    // With no file, extent and min are both zero.
    EXPECT_EQ(box.extent[0], 0.0);
    EXPECT_EQ(box.min[0], 0.0);
    // Not even a segment is begun.
    EXPECT_EQ(Sample(BinSurface(), RenderVertexDesc()).events, "");
    // So does an inactive item.
    Set("vnLs_flName", "quad.#");
    Set("vnLs_active", "off");
    GetSurface();
    EXPECT_EQ(Sample(BinSurface(), RenderVertexDesc()).events, "");
}

TEST_F(ModoSurface, EvaluatedSurfaceReadsAttributes)
{
    MakeItem();
    WriteQuadKsv("eval.2.ksv");
    UseFile("eval.#", 0);
    // Frame 2 is asked for, matching the fixture file's number.
    Set("vnLs_flIdxValue", "2");
    Ref evalRef = Make<Evaluation>();
    auto& eval = *static_cast<Evaluation*>(evalRef.get());
    unsigned first = 0;
    // Prepare adds every channel for reading and returns the index of the first one, which must
    // equal the evaluation's base.
    ASSERT_EQ(SurfaceItem()->Prepare(evalRef.get(), &first), LXe_OK);
    EXPECT_EQ(first, eval.base);
    ASSERT_EQ(eval.added.size(), 34u);
    for (size_t i = 0; i < 34; ++i) {
        // The channels are added in the order of the Channels() table.
        EXPECT_EQ(eval.added[i].first, Channels()[i].name);
        EXPECT_EQ(eval.added[i].second, LXfECHAN_READ);
    }

    // Each evaluation builds fresh attributes, so setting changes made between calls are seen; it
    // returns the x extent and the buffer sizes each string read used.
    auto evaluate = [&]() {
        Ref attr = Make<Attributes>(eval, item());
        void* obj = nullptr;
        EXPECT_EQ(SurfaceItem()->Evaluate(attr.get(), first, &obj), LXe_OK);
        Ref surf(obj);
        LXtBBox box;
        EXPECT_EQ(Ifc<ILxSurface>(surf.get(), LXu_SURFACE)->GetBBox(&box), LXe_OK);
        return std::make_pair(box.extent[0], static_cast<Attributes*>(attr.get())->stringLengths);
    };
    // An x extent of 4 means the quad from x = -1 to 3 was read.
    EXPECT_EQ(evaluate().first, 4.0);
    EXPECT_EQ(ErrorText(), "Vornalis: no error.");

    // An unknown format value reads a ".kdx2" file on this road.
    Set("vnLs_flFormat", "7");
    EXPECT_EQ(evaluate().first, 0.0);
    // The last 12 characters of the opened name show frame 2 and the ".kdx2" extension; that file
    // does not exist, so the extent is 0.
    EXPECT_EQ(TheHost().fileNames.back().substr(TheHost().fileNames.back().size() - 12), "/eval.2.kdx2");

    // Long texts are read into a buffer that doubles.
    Set("vnLs_flPath", std::string(1500, 'p'));
    // Four string reads; a 1500-character path does not fit 1024, so that read is repeated at
    // 2048.
    EXPECT_EQ(evaluate().second, (std::vector<unsigned>{1024, 2048, 1024, 1024}));

    // A failed addition ends the preparation with the host's code.
    Ref failing = Make<Evaluation>();
    // An addition partway through the list fails, and Prepare hands the failure back.
    static_cast<Evaluation*>(failing.get())->failAt = 5;
    EXPECT_EQ(SurfaceItem()->Prepare(failing.get(), &first), LXe_FAILED);
}

TEST_F(ModoSurface, ChannelReadRoadGivesNoExtensionForUnknownFormat)
{
    MakeItem();
    // Format 7 is passed here, and the channel-read road opens the frame-1 name with no extension.
    UseFile("odd.#", 7);
    GetSurface();
    const std::string& name = TheHost().fileNames.back();
    EXPECT_EQ(name.substr(name.size() - 6), "/odd.1");
}

// ---- render elements ----

class ModoRender : public ModoSurface
{
protected:
    void SetUp() override
    {
        ModoSurface::SetUp();
        // Each test gets a fresh tableau.
        tableau_ = Make<Tableau>();
    }
    void TearDown() override
    {
        // The tableau, and the elements it holds, are released before the surface fixture's
        // teardown.
        tableau_.reset();
        ModoSurface::TearDown();
    }
    Tableau& tableau() { return *static_cast<Tableau*>(tableau_.get()); }
    Ref tableau_;
};

TEST_F(ModoRender, OneElementPerTableauWithTransforms)
{
    LoadQuad();
    item().pos[0][0] = 5.0;
    item().pos[1][0] = 6.0;
    // Time sample 1 gets a position x of 6 and a matrix entry of 0.5; sample 0 keeps x 5 and a
    // zero entry.
    item().xfrm[1][0][1] = 0.5;
    // Three calls on one tableau still leave a single element, on the tableau and on the instance.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Source()->Elements(tableau_.get()), LXe_OK);
    ASSERT_EQ(tableau().elements.size(), 1u);
    EXPECT_EQ(Instance()->elements.size(), 1u);
    // The shader is looked up by the surface's "Default" tag.
    EXPECT_EQ(tableau().shaderTags, std::vector<std::string>{"Default"});
    ASSERT_NE(tableau().elements[0].shader, nullptr);

    // The element is held only by the tableau, not by a Ref here.
    ILxUnknownID element = tableau().elements[0].element;
    auto* tins = Ifc<ILxTableauInstance>(element, LXu_TABLEAUINSTANCE);
    LXtVector pos;
    LXtMatrix m;
    ASSERT_EQ(tins->GetTransform(0, pos, m), LXe_OK);
    EXPECT_EQ(pos[0], 5.0);
    EXPECT_EQ(m[0][1], 0.0);
    ASSERT_EQ(tins->GetTransform(1, pos, m), LXe_OK);
    EXPECT_EQ(pos[0], 6.0);
    EXPECT_EQ(m[0][1], 0.5);
    // Two transform samples exist; index 2 is out of bounds.
    EXPECT_EQ(tins->GetTransform(2, pos, m), LXe_OUTOFBOUNDS);

    // The element samples the item's mesh.
    TriangleSoup& soup = Sample(Ifc<ILxTableauSurface>(element, LXu_TABLEAUSURFACE), RenderVertexDesc());
    // Sampling through the element gives the same events as sampling the bin.
    EXPECT_EQ(soup.events, "SVVVVPCP");

    // A second tableau gets its own element; a dropped tableau takes its element along.
    Ref second = Make<Tableau>();
    // A second tableau gets its own element, and releasing it removes that element from the
    // instance.
    ASSERT_EQ(Source()->Elements(second.get()), LXe_OK);
    EXPECT_EQ(Instance()->elements.size(), 2u);
    second.reset();
    EXPECT_EQ(Instance()->elements.size(), 1u);
}

TEST_F(ModoRender, InstancesAndRefusals)
{
    LoadQuad();
    Ref instance = Make<Opaque>();
    // Instances before elements make the element first.
    ASSERT_EQ(Source()->Instance(tableau_.get(), instance.get()), LXe_OK);
    ASSERT_EQ(tableau().elements.size(), 1u);
    ASSERT_EQ(tableau().instances.size(), 1u);
    EXPECT_EQ(tableau().instances[0].element, tableau().elements[0].element);
    EXPECT_EQ(tableau().instances[0].instance, instance.get());
    tableau().hasInstanceShader = false;
    // Without an instance shader the call fails and no second instance is recorded.
    EXPECT_EQ(Source()->Instance(tableau_.get(), instance.get()), LXe_NOTFOUND);
    EXPECT_EQ(tableau().instances.size(), 1u);

    // Without a shader the element still goes out.
    Ref plain = Make<Tableau>();
    // Without a shader the element is still added, with a null shader.
    static_cast<Tableau*>(plain.get())->hasShader = false;
    ASSERT_EQ(Source()->Elements(plain.get()), LXe_OK);
    ASSERT_EQ(static_cast<Tableau*>(plain.get())->elements.size(), 1u);
    EXPECT_EQ(static_cast<Tableau*>(plain.get())->elements[0].shader, nullptr);

    // Missing channel reads, a missing file, an inactive item: no element.
    Ref noEnd = Make<Tableau>();
    // A tableau without its end channel read refuses with LXe_NOTAVAILABLE and adds nothing.
    static_cast<Tableau*>(noEnd.get())->end.reset();
    EXPECT_EQ(Source()->Elements(noEnd.get()), LXe_NOTAVAILABLE);
    EXPECT_TRUE(static_cast<Tableau*>(noEnd.get())->elements.empty());
    // Settings accumulate: the second pass is inactive and still pointing at the missing file.
    // Both give LXe_OK with no element.
    for (auto setting : {std::make_pair("vnLs_flName", "gone.#"), std::make_pair("vnLs_active", "off")}) {
        Set(setting.first, setting.second);
        Ref t = Make<Tableau>();
        EXPECT_EQ(Source()->Elements(t.get()), LXe_OK);
        EXPECT_TRUE(static_cast<Tableau*>(t.get())->elements.empty());
    }

    // Only the viewport channels need no preview update.
    for (unsigned i = 0; i < 34; ++i) {
        int update = -1;
        ASSERT_EQ(Source()->PreviewUpdate(static_cast<int>(i), &update), LXe_OK);
        const std::string& name = Channels()[i].name;
        EXPECT_EQ(update, (name == "vnLs_vpDisplay" || name == "vnLs_vpOpacity") ? 0 : 1) << name;
    }
}

TEST_F(ModoRender, ElementOutlivesItsItem)
{
    LoadQuad();
    ASSERT_EQ(Source()->Elements(tableau_.get()), LXe_OK);
    ILxUnknownID element = tableau().elements[0].element;
    // Every fixture reference is dropped first, so only the tableau keeps the element alive past
    // the item.
    soup_.reset();
    bin_.reset();
    surf_.reset();
    DropItem();
    // The element is detached: it answers without touching the freed item.
    auto* ts = Ifc<ILxTableauSurface>(element, LXu_TABLEAUSURFACE);
    Ref soup = Make<TriangleSoup>();
    LXtTableauBox box = {0, 0, 0, 0, 0, 0};
    // With the item gone, sampling and bounding both fail.
    EXPECT_EQ(ts->Sample(box, 1.0f, soup.get()), LXe_FAILED);
    EXPECT_EQ(ts->Bound(box), LXe_FAILED);
    // The element is destroyed after its item.
    tableau_.reset();  // destroys the element after its item
}

TEST_F(ModoSurface, SurfaceAndBinOutliveTheirItem)
{
    LoadQuad();
    LXtTableauBox box = {0, 0, 0, 0, 0, 0};
    // While the item exists, the bin bounds normally.
    ASSERT_EQ(BinSurface()->Bound(box), LXe_OK);
    DropItem();
    // Detached: they answer without touching the freed item (AddressSanitizer
    // reports any read of it).
    LXtBBox bbox;
    // Any code other than LXe_OK is accepted here.
    EXPECT_NE(Surface()->GetBBox(&bbox), LXe_OK);
    EXPECT_EQ(BinSurface()->Bound(box), LXe_FAILED);
    Ref soup = Make<TriangleSoup>();
    EXPECT_EQ(BinSurface()->Sample(box, 1.0f, soup.get()), LXe_FAILED);
    void* obj = nullptr;
    // A bin can still be fetched from the detached surface, and it fails the same way.
    ASSERT_EQ(Surface()->BinByIndex(0, &obj), LXe_OK);
    Ref lateBin(obj);
    EXPECT_EQ(Ifc<ILxTableauSurface>(lateBin.get(), LXu_TABLEAUSURFACE)->Bound(box), LXe_FAILED);
    lateBin.reset();
    bin_.reset();  // freed after their item
    surf_.reset();
}

// ---- viewport ----

TEST_F(ModoSurface, ViewportStrokes)
{
    LoadQuad();
    const LXtVector colour = {0.2, 0.4, 0.6};
    auto draw = [&]() {
        Ref sd = Make<StrokeDraw>();
        EXPECT_EQ(View()->Draw(chan_.get(), sd.get(), 0, colour), LXe_OK);
        return static_cast<StrokeDraw*>(sd.get())->strokes;
    };

    auto strokes = draw();  // edges by default
    ASSERT_EQ(strokes.size(), 1u);
    EXPECT_EQ(strokes[0].kind, LXiSTROKE_LINES);
    EXPECT_EQ(strokes[0].width, 1.0);
    // The alpha is compared with a float 0.7 widened to double, so it is exact.
    EXPECT_EQ(strokes[0].alpha, static_cast<double>(0.7f));
    EXPECT_EQ(strokes[0].color, (std::array<double, 3>{0.2, 0.4, 0.6}));
    // Eight vertices: four edges, two ends each.
    EXPECT_EQ(strokes[0].vertices.size(), 8u);  // four edges, two vertices each

    Set("vnLs_vpDisplay", "1");
    Set("vnLs_vpOpacity", "0.25");
    strokes = draw();
    ASSERT_EQ(strokes.size(), 1u);
    // Display 1 draws the four corners as points, with the opacity channel as alpha.
    EXPECT_EQ(strokes[0].kind, LXiSTROKE_POINTS);
    EXPECT_EQ(strokes[0].alpha, 0.25);
    ASSERT_EQ(strokes[0].vertices.size(), 4u);
    // Points sit at the positions, so corner 1 is at (3, 0, 0) without the motion z.
    EXPECT_EQ(strokes[0].vertices[1], (std::array<double, 3>{3, 0, 0}));

    Set("vnLs_vpDisplay", "0");
    // Display 0 draws nothing.
    EXPECT_TRUE(draw().empty());

    // A failed load draws the error in red near the origin, whatever the display mode.
    Set("vnLs_flName", "gone.#");
    // Display is still 0 here, yet the error is drawn.
    strokes = draw();
    ASSERT_EQ(strokes.size(), 1u);
    EXPECT_EQ(strokes[0].kind, LXiSTROKE_TEXT);
    EXPECT_EQ(strokes[0].color, (std::array<double, 3>{1, 0, 0}));
    EXPECT_EQ(strokes[0].alpha, 1.0);
    EXPECT_EQ(strokes[0].vertices, (std::vector<std::array<double, 3>>{{0.1, 0.1, 0.1}}));
    ASSERT_EQ(strokes[0].texts.size(), 1u);
    EXPECT_EQ(strokes[0].texts[0].first, "Vornalis: unable to find or open file.");
    EXPECT_EQ(strokes[0].texts[0].second, 1);

    Set("vnLs_active", "off");
    // An inactive item draws nothing, not even the error.
    EXPECT_TRUE(draw().empty());
}

TEST_F(ModoPlugin, ViewportHandle)
{
    MakeItem();
    int count = 0;
    // The item has one handle.
    ASSERT_EQ(View()->HandleCount(&count), LXe_OK);
    EXPECT_EQ(count, 1);
    int flags = 0;
    double mn = 0, mx = 0;
    LXtVector plane, offset = {9, 9, 9};
    // offset starts at 9s so the zero check proves it is written.
    ASSERT_EQ(View()->HandleMotion(0, &flags, &mn, &mx, plane, offset), LXe_OK);
    EXPECT_EQ(flags, 3);
    EXPECT_EQ(mn, 0.0001);
    EXPECT_EQ(mx, 10000.0);
    // The plane has no z part and its components sum to 2.
    EXPECT_EQ(plane[0] + plane[1] + plane[2], 2.0);
    EXPECT_EQ(plane[2], 0.0);
    EXPECT_EQ(offset[0] + offset[1] + offset[2], 0.0);
    EXPECT_EQ(View()->HandleMotion(1, &flags, &mn, &mx, plane, offset), LXe_OUTOFBOUNDS);
    int channel = 0;
    // The handle is tied to no channel.
    EXPECT_EQ(View()->HandleChannel(0, &channel), LXe_OUTOFBOUNDS);
    const LXtVector at = {2.5, 1, 1};
    double value = 0;
    ASSERT_EQ(View()->HandlePositionToValue(0, at, &value), LXe_OK);
    // The handle's value is the x of the position passed in.
    EXPECT_EQ(value, 2.5);
    EXPECT_EQ(View()->HandlePositionToValue(1, at, &value), LXe_OUTOFBOUNDS);
    // World space is not implemented.
    EXPECT_EQ(View()->WorldSpace(&count), LXe_NOTIMPL);
}

}  // namespace
}  // namespace modotest
