// vulkan_mesh_blocks_test.cpp: the blocks a Vulkan mesh draw hands its shaders: the pipeline
// slot table, the depth remap of the push matrix, and the environment-block sizes and offsets.
#include "backends/vulkan/vulkan_mesh_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace tv::test {
namespace {

using namespace detail;

// The functions that choose a pipeline and pack shader data are called directly with hand-set
// MeshDrawParams, without a window or a device. Expected sizes and positions are byte offsets,
// divided by 4 to index the float arrays the functions fill. Light and shadow counts travel as
// floats in the fourth elements of camera_position and shadow, and they decide how long an
// environment block becomes. Fields a test does not set keep the defaults of MeshDrawParams.
TEST(VulkanMeshBlocks, SlotTable) {
    struct Case {
        const char* name;
        int32_t blend, cull;
        int slot;
    };
    // The slot is blend * 3 + cull, so alpha without culling is 1 * 3 + 2 = 5. A blend outside 0
    // to 2 counts as 2, which puts blend 7 with cull 1 at 2 * 3 + 1 = 7. A cull outside 0 to 2 has
    // no slot and gives -1.
    const Case cases[] = {
        {"opaque, back", 0, 0, 0},
        {"opaque, none", 0, 2, 2},
        {"alpha, none", 1, 2, 5},
        {"additive, back", 2, 0, 6},
        {"blend 7 is additive", 7, 1, 7},
        {"blend -1 is additive", -1, 0, 6},
        {"cull -1 is refused", 0, -1, -1},
        {"cull 3 is refused", 1, 3, -1},
        {"cull 2^31 - 1 is refused", 2, 2147483647, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mesh_pipeline_slot(c.blend, c.cull), c.slot);
    }
}

TEST(VulkanMeshBlocks, DepthRemapTakesNearToZeroAndFarToW) {
    // An OpenGL perspective matrix, near 0.5, far 50, column-major.
    const float n = 0.5f, f = 50.0f;
    float m[16] = {};
    m[0] = 1.0f;
    m[5] = 1.0f;
    m[10] = -(f + n) / (f - n);
    m[11] = -1.0f;
    m[14] = -2.0f * f * n / (f - n);
    float remapped[16];
    std::memcpy(remapped, m, sizeof(m));
    // Replaces the z row by the mean of the z and w rows, so OpenGL's depth range of -w to w
    // becomes Vulkan's 0 to w.
    remap_depth_row(remapped);
    // At d = 0.5 the OpenGL matrix gives z = -0.5 and w = 0.5, and the remapped z is (-0.5 + 0.5)
    // / 2 = 0. At d = 50 both z and w are 50, and the mean stays 50, so the ratio is 1.
    for (float d : {n, f}) {
        // Clip z and w of the point (0, 0, -d).
        const float z = remapped[10] * -d + remapped[14];
        const float w = remapped[11] * -d + remapped[15];
        const float gl_z = m[10] * -d + m[14];
        EXPECT_NEAR(gl_z / w, d == n ? -1.0f : 1.0f, 1e-5f);
        EXPECT_NEAR(z / w, d == n ? 0.0f : 1.0f, 1e-5f) << "at depth " << d;
    }
    // Only the depth row changes.
    for (int i = 0; i < 16; ++i) {
        // In a column-major matrix element i lies in row i % 4, so the depth row is elements 2, 6,
        // 10 and 14.
        if (i % 4 != 2) {
            EXPECT_EQ(remapped[i], m[i]) << i;
        }
    }
}

TEST(VulkanMeshBlocks, MeshEnvironmentSizesFollowTheCounts) {
    struct Case {
        const char* name;
        float lights, shadows;
        uint64_t bytes;
    };
    // The fixed part is 240 bytes and each kept light adds 64, so 2.7 lights give 240 + 2 * 64 =
    // 368. Shadow faces start behind room for 16 lights, at 240 + 16 * 64 = 1264, however few
    // lights are in use, and each shadow adds 384: one gives 1648, four give 2800. A count of 0.7
    // already extends the block to the faces without adding any.
    const Case cases[] = {
        {"nothing local", 0, 0, 240},
        {"one light", 1, 0, 304},
        {"20 lights keep 16", 20, 0, 240 + 16 * 64},
        {"-1 lights keep none", -1, 0, 240},
        {"2.7 lights keep 2", 2.7f, 0, 368},
        {"0.4 shadows add no faces", 2, 0.4f, 368},
        {"0.7 shadows reach the faces' offset", 0, 0.7f, 1264},
        {"one shadow", 1, 1, 1648},
        {"nine shadows keep four", 16, 9, 2800},
        {"NaN lights keep none", std::nanf(""), 0, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshDrawParams p;
        p.camera_position[3] = c.lights;
        p.shadow[3] = c.shadows;
        std::vector<float> block(mesh_environment_max_bytes / 4, -1.0f);
        const uint64_t bytes = fill_mesh_environment(block.data(), p);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_LE(bytes, mesh_environment_max_bytes);
    }
}

TEST(VulkanMeshBlocks, MeshEnvironmentOffsets) {
    MeshDrawParams p;
    p.light_colour[3] = 0.25f;
    p.camera_forward[0] = 3.0f;
    p.style = 2;
    p.camera_position[3] = 2.0f;
    p.shadow[3] = 1.0f;
    p.locals[0][0] = 11.0f;
    // The first index of locals counts vectors of 16 bytes, four to a light, so this is the last
    // float of the second light: 240 + 7 * 16 + 12 = 364, the final four bytes of two lights'
    // data.
    p.locals[7][3] = 12.0f;
    p.local_faces[0][0][0] = 13.0f;
    // The last element of the sixth face of the first shadow, at 1264 + 384 - 4 = 1644, which is
    // also the last float of the 1648-byte block.
    p.local_faces[0][5][15] = 14.0f;
    p.shadow_matrix[15] = 15.0f;
    std::vector<float> b(mesh_environment_max_bytes / 4, 0.0f);
    ASSERT_EQ(fill_mesh_environment(b.data(), p), 1648u);
    EXPECT_EQ(b[3], 0.25f);
    EXPECT_EQ(b[128 / 4], 3.0f);
    EXPECT_EQ(b[140 / 4], 2.0f);          // the style, as a float
    EXPECT_EQ(b[144 / 4 + 3], 2.0f);      // the light count
    EXPECT_EQ(b[(176 + 60) / 4], 15.0f);  // the last element of the shadow matrix
    EXPECT_EQ(b[240 / 4], 11.0f);
    EXPECT_EQ(b[(240 + 7 * 16 + 12) / 4], 12.0f);
    EXPECT_EQ(b[1264 / 4], 13.0f);
    EXPECT_EQ(b[(1264 + 384 - 4) / 4], 14.0f);
}

TEST(VulkanMeshBlocks, TerrainEnvironment) {
    struct Case {
        const char* name;
        float lights, shadows;
        uint32_t normals;
        uint64_t bytes;
    };
    // Terrain follows the same scheme from a fixed part of 448 bytes: three lights give 448 + 3 *
    // 64 = 640. The faces start at 448 + 16 * 64 = 1472, so one shadow ends at 1856. The last case
    // is held to 16 lights and four shadows.
    const Case cases[] = {
        {"no lights or shadows", 0, 0, 0, 448},
        {"three lights", 3, 0, 7, 640},
        {"one shadow", 1, 1, 0, 1856},
        {"many of both", 30, 6, 0, 1472 + 4 * 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshDrawParams p;
        p.camera_position[3] = c.lights;
        p.shadow[3] = c.shadows;
        p.terrain_normals = c.normals;
        p.normal_rows[1][0] = 5.0f;
        p.macro[2] = 6.0f;
        p.layers[7][3] = 7.0f;
        p.pbr[2] = 8.0f;
        p.style = 1;
        std::vector<float> b(terrain_environment_max_bytes / 4, -1.0f);
        EXPECT_EQ(fill_terrain_environment(b.data(), p), c.bytes);
        // Just whether terrain_normals is zero reaches this float: 7 is written as 1.
        EXPECT_EQ(b[332 / 4], c.normals ? 1.0f : 0.0f);
        EXPECT_EQ(b[336 / 4], 5.0f);
        // The light count sits in the fourth float of the normal row that starts at 336, and it is
        // the limited count, not the 30 asked for.
        EXPECT_EQ(b[348 / 4], static_cast<float>(environment_light_count(c.lights)));
        EXPECT_EQ(b[(320 + 8) / 4], 6.0f);
        EXPECT_EQ(b[(64 + 7 * 16 + 12) / 4], 7.0f);
        EXPECT_EQ(b[(432 + 8) / 4], 8.0f);
        EXPECT_EQ(b[444 / 4], 1.0f);
        // Zero-filled past what the block holds (the -1 the test filled with is gone).
        if (c.bytes < terrain_environment_max_bytes) {
            EXPECT_EQ(b.back(), 0.0f);
        }
    }
}

TEST(VulkanMeshBlocks, PushBlocksCarryTheRemappedMatrixRowsAndLight) {
    MeshDrawParams p;
    // Each element holds its own index, so the values below show which two elements were averaged
    // and that the w row stayed as it was.
    for (int i = 0; i < 16; ++i) p.mvp[i] = static_cast<float>(i);
    p.normal_rows[2][3] = 0.5f;
    p.light[3] = 0.2f;
    // The vertex block is 16 floats of matrix followed by three normal rows of four, so
    // normal_rows[2][3] is float 16 + 2 * 4 + 3 = 27, the last one.
    float vertex[28], fragment[4];
    fill_mesh_push(vertex, fragment, p);
    EXPECT_EQ(vertex[2], 2.5f);    // (2 + 3) / 2
    EXPECT_EQ(vertex[14], 14.5f);  // (14 + 15) / 2
    EXPECT_EQ(vertex[15], 15.0f);
    EXPECT_EQ(vertex[16 + 11], 0.5f);
    EXPECT_EQ(fragment[3], 0.2f);
}

// Each feature switches on at the threshold the programs test the blocks with, and only its bit.
TEST(VulkanMeshBlocks, FeatureBitsFollowTheThresholdsOfThePrograms) {
    struct Case {
        const char* name;
        void (*set)(MeshDrawParams&);
        uint32_t mesh, terrain;
    };
    // Mesh and terrain number their bits separately: a local light is bit 5 for a mesh and bit 3
    // for terrain. A shadow[0] of 2 sets mesh bits 2 and 3, while terrain has the one bit 2 for
    // both values. Local shadows count only together with a local light, and then both bits are
    // set.
    const Case cases[] = {
        {"nothing", [](MeshDrawParams&) {}, 0, 0},
        {"texture", [](MeshDrawParams& p) { p.texture = 3; }, 1u << 0, 0},
        {"alpha cut-off", [](MeshDrawParams& p) { p.light_colour[3] = 0.5f; }, 1u << 1, 0},
        {"receiving shadow", [](MeshDrawParams& p) { p.shadow[0] = 1.0f; }, 1u << 3, 1u << 2},
        {"shadow caster", [](MeshDrawParams& p) { p.shadow[0] = 2.0f; }, 3u << 2, 1u << 2},
        {"PBR", [](MeshDrawParams& p) { p.pbr[0] = 1.0f; }, 1u << 4, 0},
        {"half a local light is none", [](MeshDrawParams& p) { p.camera_position[3] = 0.5f; }, 0,
         0},
        {"local light", [](MeshDrawParams& p) { p.camera_position[3] = 1.0f; }, 1u << 5, 1u << 3},
        {"local shadows need local lights", [](MeshDrawParams& p) { p.shadow[3] = 1.0f; }, 0, 0},
        {"local shadows",
         [](MeshDrawParams& p) {
             p.camera_position[3] = 2.0f;
             p.shadow[3] = 1.0f;
         },
         3u << 5, 3u << 3},
        {"fog", [](MeshDrawParams& p) { p.fog_beta[2] = 0.01f; }, 1u << 7, 1u << 5},
        {"normal style", [](MeshDrawParams& p) { p.style = 1; }, 1u << 8, 1u << 6},
        {"wireframe is the pipeline's", [](MeshDrawParams& p) { p.style = 2; }, 0, 0},
        {"macro layer", [](MeshDrawParams& p) { p.macro[2] = 0.5f; }, 0, 1u << 0},
        {"macro layer at strength 0", [](MeshDrawParams& p) { p.macro[2] = 0.0f; }, 0, 0},
        {"no macro layer",
         [](MeshDrawParams& p) {
             p.macro[0] = -1.0f;
             p.macro[2] = 0.5f;
         },
         0, 0},
        {"layer normals", [](MeshDrawParams& p) { p.terrain_normals = 4; }, 0, 1u << 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshDrawParams p;
        c.set(p);
        EXPECT_EQ(mesh_features(p, true), c.mesh);
        // Passing false adds bit 9 to whatever the parameters switch on, and terrain has no
        // counterpart.
        EXPECT_EQ(mesh_features(p, false), c.mesh | 1u << 9) << "a normal map of many texels";
        EXPECT_EQ(terrain_features(p), c.terrain);
    }
    // With everything on at once the results must equal the full masks, so a mask bit that no
    // parameter can set would show here. Fog is switched on through fog_beta[0], where the table
    // used fog_beta[2]: either component is enough.
    MeshDrawParams every;
    every.texture = every.terrain_normals = 1;
    every.light_colour[3] = every.pbr[0] = every.camera_position[3] = every.shadow[3] = 1.0f;
    every.shadow[0] = 2.0f;
    every.fog_beta[0] = every.macro[2] = 1.0f;
    every.style = 1;
    EXPECT_EQ(mesh_features(every, false), all_mesh_features);
    EXPECT_EQ(terrain_features(every), all_terrain_features);
}

}  // namespace
}  // namespace tv::test
