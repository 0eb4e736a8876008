// gl_batch_gpu_test.cpp: when the OpenGL 2D batch draws (merge and split), and the scissor box
// a clip rectangle becomes, read straight from the driver so that no read-back flushes first.
#include "support/gpu_fixture.h"

#include "backends/gl/gl_vertex_ring.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using tv::Colour;
using tv::detail::ClipRect2D;
using tv::detail::PrimitiveType;
using tv::detail::Vertex2D;

class GLBatch : public tv::test::GpuTest {
protected:
    // The colour of one back-buffer pixel (y from the top) as drawn so far, without a flush.
    static Colour drawn_pixel(int x, int y) {
        uint8_t p[4] = {};
        glFinish();
        glReadPixels(x, tv::test::gpu_height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return Colour(p[0], p[1], p[2], p[3]);
    }

    // `count` vertices of `type` that draw a red mark at (1, 1) (a 4x4 quad, or a line along
    // row 1 for lines) and nothing else: the rest lie off the screen.
    static std::vector<Vertex2D> marked(PrimitiveType type, int count) {
        const Vertex2D off{-100, -100, 0, 0, 1, 0, 0, 1};
        std::vector<Vertex2D> v(static_cast<size_t>(count), off);
        if (type == PrimitiveType::Triangles && count >= 6) {
            quad_vertices(0, 0, 4, 4, Colour(255, 0, 0), v.data());
        } else if (type == PrimitiveType::Lines && count >= 2) {
            v[0] = Vertex2D{0, 1.5f, 0, 0, 1, 0, 0, 1};
            v[1] = Vertex2D{4, 1.5f, 0, 0, 1, 0, 0, 1};
        }
        return v;
    }
};

TEST_F(GLBatch, MergesOrDrawsFirstByTextureKindAndSize) {
    tv::detail::TextureDesc desc;
    desc.width = desc.height = 1;
    uint32_t other = 0;
    ASSERT_TRUE(renderer().create_texture(desc, other));
    const uint8_t white[4] = {255, 255, 255, 255};
    ASSERT_TRUE(renderer().upload_texture(other, 1, 1, white));

    struct Case {
        const char* name;
        PrimitiveType first_type;
        int first;
        PrimitiveType second_type;
        int second;
        bool other_texture;
        bool draws_first;  // the first submission is drawn when the second arrives
    };
    const Case cases[] = {
        {"65530 + 30 passes 65536", PrimitiveType::Triangles, 65530, PrimitiveType::Triangles, 30,
         false, true},
        {"65506 + 30 reaches 65536 exactly", PrimitiveType::Triangles, 65506,
         PrimitiveType::Triangles, 30, false, false},
        {"same texture and kind", PrimitiveType::Triangles, 6, PrimitiveType::Triangles, 6, false,
         false},
        {"another texture", PrimitiveType::Triangles, 6, PrimitiveType::Triangles, 6, true, true},
        {"lines after triangles", PrimitiveType::Triangles, 6, PrimitiveType::Lines, 2, false,
         true},
        {"a fan of 5 adds 9: 65527 + 9", PrimitiveType::Triangles, 65527,
         PrimitiveType::TriangleFan, 5, false, false},
        {"a fan of 5 adds 9: 65528 + 9", PrimitiveType::Triangles, 65528,
         PrimitiveType::TriangleFan, 5, false, true},
        {"a fan joins a triangle batch", PrimitiveType::Triangles, 6, PrimitiveType::TriangleFan, 4,
         false, false},
        {"a loop of 3 adds 6: 65530 + 6", PrimitiveType::Lines, 65530, PrimitiveType::LineLoop, 3,
         false, false},
        {"a loop of 3 adds 6: 65531 + 6", PrimitiveType::Lines, 65531, PrimitiveType::LineLoop, 3,
         false, true},
        {"a fan of 2 adds nothing", PrimitiveType::Triangles, 65536, PrimitiveType::TriangleFan, 2,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(renderer().clear_frame(0, 0, 0, 1));
        const std::vector<Vertex2D> first = marked(c.first_type, c.first);
        renderer().submit_2d(c.first_type, first.data(), c.first, 0);
        const std::vector<Vertex2D> second(static_cast<size_t>(c.second),
                                           Vertex2D{-100, -100, 0, 0, 1, 1, 1, 1});
        renderer().submit_2d(c.second_type, second.data(), c.second, c.other_texture ? other : 0);
        EXPECT_EQ(drawn_pixel(1, 1) == Colour(255, 0, 0), c.draws_first);
        renderer().flush_2d();
        EXPECT_EQ(drawn_pixel(1, 1), Colour(255, 0, 0)) << "the flush draws the rest";
    }
    renderer().destroy_texture(other);
}

TEST_F(GLBatch, UnchangedBegin2DDoesNotFlushAndAChangedOneDoes) {
    fill_rect(0, 0, 4, 4, Colour(255, 0, 0));
    ASSERT_TRUE(renderer().begin_2d(tv::test::gpu_width, tv::test::gpu_height));
    EXPECT_EQ(drawn_pixel(1, 1), Colour(0, 0, 0, 255));
    ASSERT_TRUE(renderer().begin_2d(tv::test::gpu_width / 2, tv::test::gpu_height / 2));
    EXPECT_EQ(drawn_pixel(1, 1), Colour(255, 0, 0));
}

TEST_F(GLBatch, ClipBecomesAScissorBoxInWindowPixels) {
    struct Case {
        const char* name;
        ClipRect2D clip;
        GLint box[4];  // x, y from the bottom, width, height
    };
    // A 320x240 logical screen over a 640x480 viewport: every clip pixel is two.
    const Case cases[] = {
        {"inside", {true, 10, 20, 100, 50}, {20, 340, 200, 100}},
        {"wider than the viewport", {true, 300, 0, 100, 10}, {600, 460, 40, 20}},
        {"left of the viewport", {true, -200, 0, 50, 10}, {0, 460, 0, 20}},
        {"below the viewport", {true, 0, 300, 10, 10}, {0, 0, 20, 0}},
        {"fractional edges round outwards", {true, 0.25f, 0, 10.2f, 10}, {0, 460, 21, 20}},
    };
    std::string error;
    ASSERT_TRUE(renderer().resize(640, 480, error));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(renderer().begin_2d(320, 240));
        renderer().set_clip_rect_2d(c.clip);
        fill_rect(0, 0, 1, 1, Colour(255, 255, 255));
        renderer().flush_2d();
        GLint box[4] = {};
        glGetIntegerv(GL_SCISSOR_BOX, box);
        EXPECT_EQ(box[0], c.box[0]);
        EXPECT_EQ(box[1], c.box[1]);
        EXPECT_EQ(box[2], c.box[2]);
        EXPECT_EQ(box[3], c.box[3]);
        EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST)) << "the scissor stays on after the flush";
        renderer().set_clip_rect_2d(ClipRect2D{});
        EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
    }
    ASSERT_TRUE(renderer().resize(tv::test::gpu_width, tv::test::gpu_height, error));
}

// The vertex store goes on from where the last write ended within a frame, and starts again at
// its front once the frame shown has been drawn, so a steady frame writes the same memory each
// time; the same after a frame that went round the whole store.
TEST_F(GLBatch, TheVertexStoreStartsAgainAtItsFrontOnceTheShownFrameIsDrawn) {
    tv::detail::GLVertexRing ring;
    ASSERT_TRUE(ring.create(sizeof(Vertex2D), 4096));
    if (!ring.persistent()) GTEST_SKIP() << "the driver maps no buffer storage for good";
    const std::vector<Vertex2D> v(1500, Vertex2D{-100, -100, 0, 0, 1, 1, 1, 1});
    const auto write = [&](uint64_t count) {
        const int64_t first = ring.write(v.data(), count);
        ring.drawn();
        return first;
    };
    EXPECT_EQ(write(1500), 0);
    EXPECT_EQ(write(600), 1500);
    ring.frame_shown();
    glFinish();
    EXPECT_EQ(write(1500), 0);
    EXPECT_EQ(write(1500), 1500);
    EXPECT_EQ(write(1500), 0) << "past the end the store goes round";
    ring.frame_shown();
    glFinish();
    EXPECT_EQ(write(100), 0);
    ring.release();
}

}  // namespace
