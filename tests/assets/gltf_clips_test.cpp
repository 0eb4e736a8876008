// gltf_clips_test.cpp: glTF skins, skin attributes and animations with their channel checks.
#include "gltf_fixture.h"

#include <limits>

namespace tv::test {
namespace {

class GltfClips : public GltfTest {};

TEST_F(GltfClips, SkinJointsAndInverseBinds) {
    struct Case {
        const char* name;
        json skin;
        std::vector<int> joints;
        int matrices_read;  // how many inverse binds come from the accessor (2 * k on x)
    };
    // Node indices run from 0 to 9, so -1, 42 and 1e20 become joint 0 while 3 stays. Too few
    // inverse binds are not used in part: three matrices for four joints leave all four as
    // identity, and of five matrices the first four are used. An accessor index that does not
    // exist also gives identity.
    const Case cases[] = {
        {"joints clamped", {{"joints", {3, -1, 42}}}, {3, 0, 0}, 0},
        {"huge joint", {{"joints", {1e20, 2}}}, {0, 2}, 0},
        {"four joints, three matrices",
         {{"joints", {0, 1, 2, 3}}, {"inverseBindMatrices", 3}},
         {0, 1, 2, 3},
         0},
        {"four joints, five matrices",
         {{"joints", {0, 1, 2, 3}}, {"inverseBindMatrices", 5}},
         {0, 1, 2, 3},
         4},
        {"unreadable matrices", {{"joints", {0}}, {"inverseBindMatrices", 99}}, {0}, 0},
        {"no joints", {{"inverseBindMatrices", 5}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GltfDoc d;
        d.node({{"mesh", d.triangle_mesh()}});
        for (int i = 0; i < 9; ++i) d.node(json::object());
        d.j["scenes"] = {{{"nodes", {0}}}};
        // Accessors 3 and 5: three and five matrices whose x scale is 2, 4, 6, ...
        while (d.j["accessors"].size() < 3) d.floats({0}, "SCALAR", 1);
        // The filler scalar takes index 4, so the accessor index equals the number of matrices in
        // it: 3 and 5.
        for (int n : {3, 5}) {
            // Each matrix is an identity except for element 0: e % 5 == 0 picks 0, 5, 10 and 15,
            // the diagonal, and element 0 gets 2 * (k + 1), which tells matrix k apart from the
            // others and from an identity.
            std::vector<float> m;
            for (int k = 0; k < n; ++k)
                for (int e = 0; e < 16; ++e)
                    m.push_back(e == 0 ? float(2 * (k + 1)) : e % 5 == 0 ? 1.0f : 0.0f);
            d.floats(m, "MAT4", 16);
            if (n == 3) d.floats({0}, "SCALAR", 1);
        }
        d.j["skins"] = {c.skin};
        ModelPtr m = load_doc(d, "skin.gltf");
        ASSERT_NE(m, nullptr) << last_error();
        ASSERT_EQ(m->skins.size(), 1u);
        EXPECT_EQ(m->skins[0].joints, c.joints);
        // One matrix per joint is required even when none is read; a skin without joints is kept,
        // with both lists empty.
        ASSERT_EQ(m->skins[0].inverse_bind_matrices.size(), c.joints.size());
        for (size_t k = 0; k < c.joints.size(); ++k)
            EXPECT_EQ(m->skins[0].inverse_bind_matrices[k][0][0],
                      int(k) < c.matrices_read ? float(2 * (k + 1)) : 1.0f);
    }
}

TEST_F(GltfClips, SkinAttributesAreNormalised) {
    GltfDoc d;
    // One row of four per vertex: vertex 0 uses skin slots 0 and 1, vertex 1 the negative -3,
    // vertex 2 the value 5e9, which is past the range of uint32_t.
    const std::vector<float> joints = {0, 1, 0, 0, -3, 0, 0, 0, 5e9f, 0, 0, 0};
    const int j = d.floats(joints, "VEC4", 4);
    const int w = d.floats({2, 2, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
    d.node({{"mesh", d.triangle_mesh(json::object(), {{"JOINTS_0", j}, {"WEIGHTS_0", w}})},
            {"skin", 0}});
    d.node({{"translation", {0, 0, 5}}});
    // Both slots name node 1, which is moved by 5 on z, and there are no inverse binds, so vertex
    // 0 gets 0.5 * 5 + 0.5 * 5 = 5.
    d.j["skins"] = {{{"joints", {1, 1}}}};
    ModelPtr m = load_doc(d, "weights.gltf");
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->skin_bindings.size(), 1u);
    const ModelSkinBinding& b = m->skin_bindings[0];
    // The weights 2 and 2 are divided by their sum 4. The -1 of vertex 1 counts as zero, which
    // leaves nothing to divide by, so its weights stay zero.
    EXPECT_EQ(b.weights[0], glm::vec4(0.5f, 0.5f, 0, 0));
    EXPECT_EQ(b.weights[1], glm::vec4(0.0f));
    EXPECT_EQ(b.joints[1][0], 0u);
    // 5e9 saturates to the largest index instead of wrapping to a small one. That is past the two
    // joints, so its weight of 1 moves nothing.
    EXPECT_EQ(b.joints[2][0], UINT32_MAX);
    // The rest pose was skinned: vertex 0 follows joint node 1, the others have no usable
    // influence and keep their bind pose.
    ASSERT_EQ(b.skinned_vertices.size(), 3u);
    EXPECT_EQ(b.skinned_vertices[0].position[2], 5.0f);
    EXPECT_EQ(b.skinned_vertices[1].position[0], 1.0f);
    EXPECT_EQ(b.skinned_vertices[2].position[2], 0.0f);
    // The bounds follow the skinned rest pose; the bind pose lies in z = 0.
    EXPECT_EQ(m->parts[0].bounds_max.z, 5.0f);

    // A bad WEIGHTS_0 drops the part and the binding; the message stays.
    d.j["meshes"][0]["primitives"][0]["attributes"]["WEIGHTS_0"] = 99;
    // A second mesh without a skin gives the load something to draw once the first part is
    // dropped.
    d.node({{"mesh", d.triangle_mesh()}});
    ModelPtr bad = load_doc(d, "weights_bad.gltf");
    ASSERT_NE(bad, nullptr) << last_error();
    EXPECT_EQ(bad->parts.size(), 1u);
    EXPECT_TRUE(bad->skin_bindings.empty());
    // The load succeeds with this text set, so a non-empty last_error() does not by itself mean
    // failure; the null result does.
    EXPECT_EQ(last_error(), "Invalid glTF JOINTS_0 or WEIGHTS_0 accessor");
}

TEST_F(GltfClips, ChannelChecks) {
    struct Case {
        const char* name;
        json sampler;  // input and output name accessors below
        json target;
        size_t channels;         // kept
        const char* diagnostic;  // null: none
        float duration;
    };
    // Accessors: 1 times [0,1,1,2]; 2 times [0,2,1]; 3 four vec3; 4 three vec3; 5 twelve
    // vec4 (three cubic rotation keys); 6 three vec4; 7 times [-1,-0.5]; 8 two vec3; 9 times
    // [0,1,2]; 10 times with an infinity.
    const Case cases[] = {
        {"times with a repeat",
         {{"input", 1}, {"output", 3}},
         {{"node", 0}, {"path", "translation"}},
         1,
         nullptr,
         2},
        {"decreasing times",
         {{"input", 2}, {"output", 4}},
         {{"node", 0}, {"path", "translation"}},
         0,
         "walk: invalid translation channel",
         0},
        {"morph weights",
         {{"input", 1}, {"output", 3}},
         {{"node", 0}, {"path", "weights"}},
         0,
         "walk: weights channel left out: morph-target weights are not animated",
         0},
        {"a path of no kind",
         {{"input", 1}, {"output", 3}},
         {{"node", 0}, {"path", "colour"}},
         0,
         "walk: colour channel left out: only translation, rotation and scale are animated",
         0},
        {"node 99",
         {{"input", 1}, {"output", 3}},
         {{"node", 99}, {"path", "translation"}},
         0,
         nullptr,
         0},
        {"no node", {{"input", 1}, {"output", 3}}, {{"path", "translation"}}, 0, nullptr, 0},
        {"cubic rotation of 3 keys",
         {{"input", 9}, {"output", 5}, {"interpolation", "CUBICSPLINE"}},
         {{"node", 0}, {"path", "rotation"}},
         1,
         nullptr,
         2},
        {"cubic rotation with too few values",
         {{"input", 9}, {"output", 6}, {"interpolation", "CUBICSPLINE"}},
         {{"node", 0}, {"path", "rotation"}},
         0,
         "walk: invalid rotation channel",
         0},
        {"negative times",
         {{"input", 7}, {"output", 8}},
         {{"node", 0}, {"path", "scale"}},
         1,
         nullptr,
         0},
        {"infinite time",
         {{"input", 10}, {"output", 8}},
         {{"node", 0}, {"path", "scale"}},
         0,
         "walk: invalid scale channel",
         0},
        {"output of the wrong width",
         {{"input", 9}, {"output", 4}},
         {{"node", 0}, {"path", "rotation"}},
         0,
         "walk: invalid rotation channel",
         0},
        {"unreadable input",
         {{"input", 99}, {"output", 4}},
         {{"node", 0}, {"path", "scale"}},
         0,
         "walk: invalid scale channel",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GltfDoc d;
        // The triangle takes accessor 0, so the calls below must keep their order for the indices
        // in the cases to hold.
        d.node({{"mesh", d.triangle_mesh()}});
        d.floats({0, 1, 1, 2}, "SCALAR", 1);
        d.floats({0, 2, 1}, "SCALAR", 1);
        d.floats(std::vector<float>(12, 1), "VEC3", 3);
        // Three vec3 match the three times of accessors 2 and 9, so those cases are refused for
        // the order of the times and for the width of the values, not for their count.
        d.floats(std::vector<float>(9, 1), "VEC3", 3);
        // 36 floats are nine vec4. A CUBICSPLINE key stores an in-tangent, a value and an
        // out-tangent, so three keys need 3 * 3 = 9.
        d.floats(std::vector<float>(36, 0.5f), "VEC4", 4);
        d.floats(std::vector<float>(12, 0.5f), "VEC4", 4);
        // The last time is -0.5, yet the duration expected is 0: it does not go below zero.
        d.floats({-1, -0.5f}, "SCALAR", 1);
        d.floats(std::vector<float>(6, 1), "VEC3", 3);
        d.floats({0, 1, 2}, "SCALAR", 1);
        d.floats({0, std::numeric_limits<float>::infinity()}, "SCALAR", 1);
        d.j["animations"] = {{{"name", "walk"},
                              {"samplers", {c.sampler}},
                              {"channels", {{{"sampler", 0}, {"target", c.target}}}}}};
        ModelPtr m = load_doc(d, "anim.gltf");
        ASSERT_NE(m, nullptr) << last_error();
        // A clip left without a single channel is dropped, not kept empty.
        ASSERT_EQ(m->clips.size(), c.channels ? 1u : 0u);
        if (c.channels) {
            EXPECT_EQ(m->clips[0].channels.size(), c.channels);
            EXPECT_EQ(m->clips[0].duration, c.duration);
        }
        if (c.diagnostic) {
            // Whole lists are compared, so a second message would fail. A target node that is
            // missing or out of range drops the channel without a message.
            EXPECT_EQ(m->diagnostics, std::vector<std::string>{c.diagnostic});
        } else {
            EXPECT_TRUE(m->diagnostics.empty());
        }
    }
}

TEST_F(GltfClips, NamesAndInterpolation) {
    GltfDoc d;
    d.node({{"mesh", d.triangle_mesh()}});
    const int t = d.floats({0, 1}, "SCALAR", 1);
    const int v = d.floats({0, 0, 0, 1, 1, 1}, "VEC3", 3);
    const json channels = {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "scale"}}}}};
    auto anim = [&](const char* interpolation) {
        return json{{"samplers", {{{"input", t}, {"output", v}, {"interpolation", interpolation}}}},
                    {"channels", channels}};
    };
    d.j["animations"] = {anim("SPLINE"), anim("step"), anim("STEP"), anim("CUBICSPLINE")};
    // An empty name that is present is kept as it is; an absent name becomes "animation" and the
    // index in the file.
    d.j["animations"][1]["name"] = "";
    ModelPtr m = load_doc(d, "names.gltf");
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->clips.size(), 3u);  // the cubic one lacks its tangents
    EXPECT_EQ(m->clips[0].name, "animation0");
    // "SPLINE" and "step" both end as 0: an unknown value falls back, and the match is
    // case-sensitive, so of these spellings "STEP" alone gives 1.
    EXPECT_EQ(m->clips[0].channels[0].interpolation, 0);
    EXPECT_EQ(m->clips[1].name, "");
    EXPECT_EQ(m->clips[1].channels[0].interpolation, 0);
    EXPECT_EQ(m->clips[2].name, "animation2");
    EXPECT_EQ(m->clips[2].channels[0].interpolation, 1);
    EXPECT_EQ(m->diagnostics, std::vector<std::string>{"animation3: invalid scale channel"});
    // Loading clips selects none of them.
    EXPECT_EQ(m->active_clip, -1);
}

}  // namespace
}  // namespace tv::test
