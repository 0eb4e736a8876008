// records_test.cpp: the defaults of the public 3D records (their byte layouts are checked at
// compile time beside the records).
#include "fx3d/surface3d.h"

#include <gtest/gtest.h>

namespace {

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
