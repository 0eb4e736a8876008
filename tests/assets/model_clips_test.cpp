// model_clips_test.cpp: clip sampling, playback, pose reset, node matrices and CPU skinning on
// hand-built model records.
#include "assets/model3d.h"
#include "assets/model_clips.h"

#include "core/error.h"
#include "fx3d/fx3d_fixture.h"
#include "fx3d/surface3d_internal.h"

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <limits>

namespace tv::test {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

// One node, one part on it, and a clip "move" translating x from 0 to 2 over [0, 2].
Model clip_model(int interpolation = 0) {
    // The part and the channel refer to this node by index, so it has to exist before a sample can
    // move anything.
    Model m;
    m.nodes.resize(1);
    ModelPart part;
    part.node = 0;
    m.parts.push_back(part);
    ModelClip clip;
    clip.name = "move";
    clip.duration = 2;
    ModelChannel ch;
    ch.node = 0;
    ch.path = 0;
    ch.interpolation = interpolation;
    ch.times = {0, 2};
    // Path 0 is translation with three floats per key. Running from x = 0 at time 0 to x = 2 at
    // time 2 makes x equal to the sampling time under linear interpolation, which lets the tests
    // read the effective time off the node.
    ch.values = {0, 0, 0, 2, 0, 0};
    clip.channels.push_back(ch);
    m.clips.push_back(clip);
    return m;
}

TEST(ModelClip, EffectiveTime) {
    struct Case {
        const char* name;
        float time;
        bool loop;
        float x;  // the node's x translation, which equals the sampling time
    };
    // With a duration of 2, looping wraps 5 to 1 and -0.5 to 1.5, while clamping limits the time
    // to [0, 2]. A non-finite time becomes 0, even positive infinity without looping, which
    // therefore does not clamp to the end.
    const Case cases[] = {
        {"loop past the end", 5, true, 1},         {"loop before the start", -0.5f, true, 1.5f},
        {"clamped past the end", 3, false, 2},     {"clamped before the start", -1, false, 0},
        {"infinite, looping", inf, true, 0},       {"infinite, clamped", inf, false, 0},
        {"NaN, clamped", std::nanf(""), false, 0}, {"inside", 0.5f, false, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh model, so neither a pose nor an animated flag left by the
        // previous case can make it pass.
        Model m = clip_model();
        ASSERT_TRUE(sample_model_clip(&m, 0, c.time, c.loop, true));
        EXPECT_FLOAT_EQ(m.nodes[0].translation.x, c.x);
        EXPECT_TRUE(m.nodes[0].animated);
        // Sampling also refreshes the transforms of parts attached to nodes; column 3 of the
        // matrix holds the translation.
        EXPECT_FLOAT_EQ(m.parts[0].transform[3][0], c.x);
    }
}

TEST(ModelClip, Interpolation) {
    // STEP holds the earlier key.
    Model step = clip_model(1);
    // The second key moves to time 1, so linear interpolation would give 1.98 at 0.99, whereas
    // STEP must still give exactly 0.
    step.clips[0].channels[0].times = {0, 1};
    ASSERT_TRUE(sample_model_clip(&step, 0, 0.99f, false, true));
    EXPECT_EQ(step.nodes[0].translation.x, 0.0f);

    // Keys that do not ascend hold the earlier key instead of dividing by zero.
    Model flat = clip_model();
    flat.clips[0].channels[0].times = {0, 1, 1, 0.5f};
    // Four keys need twelve floats; a channel with too few values would be skipped and the test
    // would prove nothing. Only finiteness is checked, not which key ends up being held.
    flat.clips[0].channels[0].values = {0, 0, 0, 1, 0, 0, 7, 0, 0, 9, 0, 0};
    flat.clips[0].duration = 1;
    ASSERT_TRUE(sample_model_clip(&flat, 0, 0.75f, false, true));
    EXPECT_TRUE(std::isfinite(flat.nodes[0].translation.x));

    // q against -q: the same rotation throughout.
    Model rot = clip_model();
    // This reference stays valid because no clip or channel is added to `rot` afterwards, so the
    // assignments to ch.values below change what the next sample reads.
    ModelChannel& ch = rot.clips[0].channels[0];
    ch.path = 1;
    const float s = std::sqrt(0.5f);
    // Path 1 is rotation, stored as x, y, z, w. Both keys are 90 degrees about z with opposite
    // signs; blending them unflipped would cancel to zero at time 1. The later key is flipped
    // towards the earlier one, so the expected sign stays positive even at 1.75.
    ch.values = {0, 0, s, s, 0, 0, -s, -s};
    for (float t : {0.25f, 1.0f, 1.75f}) {
        ASSERT_TRUE(sample_model_clip(&rot, 0, t, false, true));
        const glm::quat q = rot.nodes[0].rotation;
        EXPECT_NEAR(q.z, s, 1e-6f);
        EXPECT_NEAR(q.w, s, 1e-6f);
    }
    // Slerp half way between identity and 180 degrees about z.
    ch.values = {0, 0, 0, 1, 0, 0, 1, 0};
    ASSERT_TRUE(sample_model_clip(&rot, 0, 1, false, true));
    EXPECT_NEAR(rot.nodes[0].rotation.z, s, 1e-6f);
    EXPECT_NEAR(rot.nodes[0].rotation.w, s, 1e-6f);
    // A zero quaternion becomes the identity.
    ch.values = {0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(sample_model_clip(&rot, 0, 1, false, true));
    // glm::quat takes w first, unlike the stored key order, so this is the identity.
    EXPECT_EQ(rot.nodes[0].rotation, glm::quat(1, 0, 0, 0));

    // Cubic spline: values 0 and 2 with zero tangents give the smoothstep midpoint 1, and
    // the ends give the value elements.
    Model cubic = clip_model(2);
    // Each key holds an in-tangent, a value and an out-tangent, three floats apiece, hence 18
    // floats for two keys. The nines are the first in-tangent and the last out-tangent, which the
    // segment between the keys must not use. At the midpoint both values weigh one half: 0.5 * 0 +
    // 0.5 * 2 = 1.
    cubic.clips[0].channels[0].values = {9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 9, 9, 9};
    ASSERT_TRUE(sample_model_clip(&cubic, 0, 1, false, true));
    EXPECT_FLOAT_EQ(cubic.nodes[0].translation.x, 1.0f);
    ASSERT_TRUE(sample_model_clip(&cubic, 0, 2, false, true));
    EXPECT_FLOAT_EQ(cubic.nodes[0].translation.x, 2.0f);
}

TEST(ModelClip, FixedMatrixUntilReset) {
    Model m = clip_model();
    m.nodes[0].has_matrix = true;
    m.nodes[0].matrix = glm::translate(glm::mat4(1.0f), glm::vec3(0, 9, 0));
    m.nodes.push_back(ModelNode());
    m.nodes[1].parent = 0;
    // The part hangs on the child while the clip drives the parent, so the checks below also cover
    // inheritance through the hierarchy.
    m.parts[0].node = 1;
    EXPECT_EQ(detail::node_world(m, 1)[3][1], 9.0f);
    // Once a channel drives node 0, its translation, rotation and scale replace the fixed matrix:
    // y drops from 9 to 0 and x becomes 1. The reset clears the animated flag, which brings the
    // matrix back.
    ASSERT_TRUE(sample_model_clip(&m, "move", 1, false, true));
    EXPECT_EQ(m.parts[0].transform[3][1], 0.0f);
    EXPECT_EQ(m.parts[0].transform[3][0], 1.0f);
    reset_model_pose(&m);
    EXPECT_FALSE(m.nodes[0].animated);
    EXPECT_EQ(m.parts[0].transform[3][1], 9.0f);
    // A parent cycle ends.
    m.nodes[0].parent = 1;
    EXPECT_TRUE(std::isfinite(detail::node_world(m, 1)[3][1]));
    EXPECT_EQ(detail::node_world(m, 5), glm::mat4(1.0f));
}

TEST(ModelClip, PlaybackAndLookups) {
    Model m = clip_model();
    // Two clips now share a name: lookup by name gives the first, and the copy is reachable only
    // by index, its duration of 7 telling the two apart.
    m.clips.push_back(m.clips[0]);
    m.clips[1].duration = 7;
    EXPECT_EQ(find_model_clip(&m, "move"), 0);
    EXPECT_EQ(find_model_clip(&m, "Move"), -1);
    EXPECT_EQ(find_model_clip(nullptr, "move"), -1);
    EXPECT_EQ(model_clip_duration(&m, 1), 7.0f);
    EXPECT_EQ(model_clip_duration(&m, 2), 0.0f);
    EXPECT_FALSE(model_clip_playing(nullptr));

    EXPECT_FALSE(sample_model_clip(&m, 5, 0, false, true));
    EXPECT_EQ(last_error(), "Unknown model clip");
    EXPECT_FALSE(sample_model_clip(nullptr, 0, 0, false, true));
    EXPECT_FALSE(play_model_clip(&m, "run", true, 1));
    EXPECT_EQ(last_error(), "Unknown model clip: run");
    EXPECT_FALSE(sample_model_clip(&m, std::string("run"), 0, false, true));
    EXPECT_EQ(last_error(), "Unknown model clip: run");

    // Not looping at speed 1: the update that passes the end poses exactly the end and stops.
    ASSERT_TRUE(play_model_clip(&m, "move", false, 1));
    EXPECT_TRUE(model_clip_playing(&m));
    update_model_clip(&m, 1.5f);
    EXPECT_FLOAT_EQ(m.nodes[0].translation.x, 1.5f);
    // 1.5 + 1 would be 2.5, so the time is clamped to 2 and that pose is applied before the clip
    // becomes inactive. The update after that must change nothing.
    update_model_clip(&m, 1.0f);
    EXPECT_EQ(m.clip_time, 2.0f);
    EXPECT_EQ(m.nodes[0].translation.x, 2.0f);
    EXPECT_EQ(m.active_clip, -1);
    update_model_clip(&m, 1.0f);
    EXPECT_EQ(m.clip_time, 2.0f);

    // Backwards from the end; a NaN speed plays at 1.
    ASSERT_TRUE(play_model_clip(&m, "move", false, -1));
    EXPECT_EQ(m.clip_time, 2.0f);
    update_model_clip(&m, 3);
    EXPECT_EQ(m.clip_time, 0.0f);
    EXPECT_EQ(m.active_clip, -1);
    ASSERT_TRUE(play_model_clip(&m, "move", true, std::nanf("")));
    EXPECT_EQ(m.clip_speed, 1.0f);
    // 2.5 wraps to 0.5 in a clip of duration 2, and a looping clip stays active.
    update_model_clip(&m, 2.5f);
    EXPECT_FLOAT_EQ(m.clip_time, 0.5f);
    EXPECT_EQ(m.active_clip, 0);

    // A looping clip of duration 0 stops after its first update.
    m.clips[0].duration = 0;
    ASSERT_TRUE(play_model_clip(&m, "move", true, 1));
    update_model_clip(&m, 0.1f);
    EXPECT_EQ(m.active_clip, -1);

    // Playback has already ended by itself, yet stopping still resets the pose. The null calls
    // below only have to return.
    stop_model_clip(&m);
    EXPECT_FALSE(m.nodes[0].animated);
    EXPECT_EQ(m.nodes[0].translation, glm::vec3(0.0f));
    stop_model_clip(nullptr);
    reset_model_pose(nullptr);
    update_model_clip(nullptr, 1);
}

TEST(ModelClip, ChannelsBreakingTheInvariantsAreSkipped) {
    Model m = clip_model();
    // Two translation keys need six floats, so four break the size rule. The copy pushed next has
    // the same defect and also names node 7 in a model with one node. Sampling still succeeds and
    // leaves the node unanimated.
    m.clips[0].channels[0].values.resize(4);
    m.clips[0].channels.push_back(m.clips[0].channels[0]);
    m.clips[0].channels[1].node = 7;
    ASSERT_TRUE(sample_model_clip(&m, 0, 1, false, true));
    EXPECT_FALSE(m.nodes[0].animated);
}

// Skinning: one joint node moved by (0, 0, 3); a vertex weighted to it follows, a vertex
// with zero weights stays in the bind pose.
class ModelSkinning : public Fx3dTest {
protected:
    Model skinned_model(bool retain) {
        Model m;
        m.nodes.resize(1);
        m.nodes[0].translation = glm::vec3(0, 0, 3);
        std::vector<Vertex3D> v(3);
        v[1].position[0] = 1;
        v[2].position[1] = 1;
        // A normal of length 2 separates the two outcomes: a skinned vertex comes out normalised
        // to 1, an untouched one keeps 2.
        for (Vertex3D& x : v) x.normal[1] = 2;
        // Retention is a global setting, so it is saved and restored around create_mesh to keep it
        // from affecting other tests.
        const bool was = mesh_cpu_data_retained();
        set_mesh_cpu_data_retained(retain);
        Mesh* mesh = create_mesh(v, {0, 1, 2});
        set_mesh_cpu_data_retained(was);
        EXPECT_NE(mesh, nullptr) << last_error();
        // The model holds a raw pointer, and each test has to destroy the meshes itself at its
        // end.
        m.meshes.push_back(mesh);
        ModelPart part;
        part.mesh = mesh;
        part.skin_binding = 0;
        m.parts.push_back(part);
        ModelSkin skin;
        skin.joints = {0};
        // With an identity inverse bind matrix the joint's matrix is simply its node's world
        // transform, a move by 3 along z.
        skin.inverse_bind_matrices = {glm::mat4(1.0f)};
        m.skins.push_back(skin);
        ModelSkinBinding b;
        b.part = 0;
        b.skin = 0;
        // One entry per vertex. The third vertex has full weights on joints 0xffffffff and 5,
        // neither of which exists in a skin with one joint, so those influences must be dropped
        // without indexing out of bounds.
        b.joints = {glm::uvec4(0), glm::uvec4(0), glm::uvec4(0xffffffffu, 5, 0, 0)};
        b.weights = {glm::vec4(1, 0, 0, 0), glm::vec4(0), glm::vec4(1, 1, 0, 0)};
        m.skin_bindings.push_back(b);
        return m;
    }
};

TEST_F(ModelSkinning, SkinsAndUploads) {
    Model m = skinned_model(true);
    detail::skin_model_parts(m);
    const ModelSkinBinding& b = m.skin_bindings[0];
    ASSERT_EQ(b.skinned_vertices.size(), 3u);
    EXPECT_EQ(b.skinned_vertices[0].position[2], 3.0f);
    EXPECT_EQ(b.skinned_vertices[0].normal[1], 1.0f);  // normalised after skinning
    EXPECT_EQ(b.skinned_vertices[1].position[2], 0.0f);
    EXPECT_EQ(b.skinned_vertices[1].normal[1], 2.0f);  // untouched
    EXPECT_EQ(b.skinned_vertices[2].position[1], 1.0f);
    EXPECT_EQ(m.meshes[0]->vertices[0].position[2], 0.0f);  // the mesh's own copy stays
    // The renderer must receive the skinned positions while the mesh keeps the bind pose; skinning
    // from already moved vertices would add the offset again on each call.
    const RecordedMesh& uploaded = renderer->meshes.at(m.meshes[0]->id);
    EXPECT_EQ(uploaded.vertices[0].position[2], 3.0f);
    for (Mesh* mesh : m.meshes) destroy_mesh(mesh);
}

TEST_F(ModelSkinning, MeshWithoutCpuVerticesIsSkipped) {
    Model m = skinned_model(false);
    // Clearing any earlier message lets the empty string below prove that the skip itself reports
    // no error.
    clear_error();
    detail::skin_model_parts(m);
    EXPECT_TRUE(m.skin_bindings[0].skinned_vertices.empty());
    EXPECT_EQ(last_error(), "");
    for (Mesh* mesh : m.meshes) destroy_mesh(mesh);
}

}  // namespace
}  // namespace tv::test
