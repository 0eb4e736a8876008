// records_test.cpp: the byte layout of the records every backend copies.
#include "fx3d/surface3d.h"
#include "fx3d/surface3d_records.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using tv::detail::MeshDrawParams;

TEST(DrawRecords, SizesMatchTheGpuLayouts) {
    EXPECT_EQ(sizeof(tv::Vertex3D), 80u);
    EXPECT_EQ(sizeof(tv::detail::InstanceGpu), 80u);
    EXPECT_EQ(sizeof(MeshDrawParams), 810u * 4u);
    EXPECT_EQ(sizeof(tv::detail::SkyDrawParams), 448u);
}

TEST(DrawRecords, MeshDrawParamsOffsets) {
    struct Case {
        const char* name;
        size_t offset, expected;
    };
    const Case cases[] = {
        {"mvp", offsetof(MeshDrawParams, mvp), 0},
        {"normal_rows", offsetof(MeshDrawParams, normal_rows), 64},
        {"light", offsetof(MeshDrawParams, light), 112},
        {"texture", offsetof(MeshDrawParams, texture), 128},
        {"blend", offsetof(MeshDrawParams, blend), 140},
        {"fog_view", offsetof(MeshDrawParams, fog_view), 176},
        {"style", offsetof(MeshDrawParams, style), 208},
        {"pbr", offsetof(MeshDrawParams, pbr), 212},
        {"camera_position", offsetof(MeshDrawParams, camera_position), 292},
        {"locals", offsetof(MeshDrawParams, locals), 308},
        {"local_faces", offsetof(MeshDrawParams, local_faces), 1332},
        {"shadow_matrix", offsetof(MeshDrawParams, shadow_matrix), 2868},
        {"shadow_map", offsetof(MeshDrawParams, shadow_map), 2948},
        {"terrain_albedo", offsetof(MeshDrawParams, terrain_albedo), 2960},
        {"layers", offsetof(MeshDrawParams, layers), 2968},
        {"averages", offsetof(MeshDrawParams, averages), 3096},
        {"macro", offsetof(MeshDrawParams, macro), 3224},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.offset, c.expected);
    }
    // Caster j, face f of the local faces lies at 1332 + 384 j + 64 f.
    MeshDrawParams p;
    const char* base = reinterpret_cast<const char*>(&p);
    EXPECT_EQ(reinterpret_cast<const char*>(&p.local_faces[3][5][0]) - base, 1332 + 384 * 3 + 64 * 5);
}

TEST(DrawRecords, DefaultsOfThePublicRecords) {
    const tv::Material m;
    EXPECT_TRUE(m.lit);
    EXPECT_TRUE(m.fog);
    EXPECT_EQ(m.colour, tv::Colour(255, 255, 255, 255));
    EXPECT_EQ(m.terrain_params[10], 1.0f);
    EXPECT_EQ(m.terrain_params[9], 0.0f);
    const tv::Camera c;
    EXPECT_EQ(c.position, glm::vec3(0, 0, 3));
    EXPECT_EQ(c.fov_deg, 60.0f);
    const tv::Light3D l;
    EXPECT_EQ(l.direction, glm::vec3(-0.4f, -1.0f, -0.6f));
    EXPECT_EQ(l.ambient, 0.25f);
}

}  // namespace
