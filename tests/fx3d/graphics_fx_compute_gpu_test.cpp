// graphics_fx_compute_gpu_test.cpp: compute into storage buffers and images, storage uploads
// and the screen fade, through the public interface on a real backend.
#include "support/gpu_fixture.h"

#include "core/error_internal.h"

#include <torvak.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using tv::Colour;
using tv::test::Image;

// values[i] = i * 3 + 7, for the invocations inside the buffer.
const char* const fill_compute = R"(#version 430 core
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Data { uint values[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < uint(values.length())) values[i] = i * 3u + 7u;
}
)";

// Texel (x, y) = (16x, 16y, 200, 255), into the image declared at binding BINDING.
std::string image_compute(int binding) {
    return "#version 430 core\n"
           "layout(local_size_x = 8, local_size_y = 8) in;\n"
           "layout(rgba8, binding = " +
           std::to_string(binding) +
           ") uniform writeonly image2D uImage;\n"
           "void main() {\n"
           "    ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
           "    imageStore(uImage, p, vec4(vec2(p * 16) / 255.0, 200.0 / 255.0, 1.0));\n"
           "}\n";
}

class GraphicsFxCompute : public tv::test::GpuTest {};

TEST_F(GraphicsFxCompute, ComputeFillsAStorageBuffer) {
    tv::Shader shader;
    ASSERT_TRUE(shader.load_compute(fill_compute, "fill")) << shader.error();
    constexpr uint32_t count = 1000;
    tv::StorageBuffer buffer(count * 4);
    ASSERT_TRUE(buffer.is_valid());
    std::vector<uint32_t> zeros(count, 0);
    ASSERT_TRUE(buffer.upload(zeros.data(), count * 4));
    ASSERT_TRUE(buffer.bind(0));
    // 1000 is not a multiple of 64: the last, partial group must run too.
    ASSERT_TRUE(tv::dispatch_compute_for(shader, count, 1, 1, 64, 1, 1));
    tv::compute_barrier();
    std::vector<uint32_t> out(count, 0);
    ASSERT_TRUE(buffer.readback(out.data(), count * 4));
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(out[i], i * 3 + 7) << "at " << i;
    // Past the driver's group limit: refused, not dispatched as a wrapped count.
    EXPECT_FALSE(tv::dispatch_compute_for(shader, UINT32_MAX, 1, 1, 1, 1, 1));
}

TEST_F(GraphicsFxCompute, EveryRefusalSaysWhy) {
    tv::StorageBuffer buffer(256);
    ASSERT_TRUE(buffer.is_valid()) << tv::last_error();
    std::vector<uint8_t> bytes(512, 7);
    const tv::Shader invalid;
    tv::Bitmap* texture = tv::create_bitmap(4, 4);
    ASSERT_NE(texture, nullptr);
    // Where the message goes: the thread's last error, or a shader's own text (which leaves the
    // last error as it was).
    const struct Case {
        const char* name;
        std::function<bool()> call;
        const char* says;  // a part of the message
        const tv::Shader* shader = nullptr;
    } cases[] = {
        {"upload past the end", [&] { return buffer.upload(bytes.data(), 128, 129); },
         "end past its size of 256 bytes"},
        {"upload larger than the buffer", [&] { return buffer.upload(bytes.data(), 512); },
         "end past its size"},
        {"read-back past the end", [&] { return buffer.readback(bytes.data(), 16, 250); },
         "end past its size"},
        {"read-back without a destination", [&] { return buffer.readback(nullptr, 16); },
         "no destination"},
        {"a buffer of 0 bytes", [] { return tv::StorageBuffer().create(0); }, "0 bytes"},
        {"a buffer of 1 TiB", [] { return tv::StorageBuffer().create(uint64_t{1} << 40); },
         "1099511627776 bytes"},
        {"dispatching an invalid program", [&] { return invalid.dispatch_compute(1, 1, 1); },
         "not a valid program", &invalid},
        {"dispatching for an invalid program",
         [&] { return tv::dispatch_compute_for(invalid, 64, 1, 1, 64, 1, 1); },
         "not a valid program", &invalid},
        {"dispatching with a local size of 0",
         [&] { return tv::dispatch_compute_for(invalid, 64, 1, 1, 0, 1, 1); }, "local size is 0"},
        {"drawing with an invalid program",
         [&] { return invalid.draw_textured_quad(texture, 0, 0, 4, 4); }, "not a valid program",
         &invalid},
        {"using an invalid program", [&] { return invalid.use(); }, "not a valid program",
         &invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::detail::set_error("");
        EXPECT_FALSE(c.call());
        const std::string& text = c.shader ? c.shader->error() : tv::last_error();
        EXPECT_NE(text.find(c.says), std::string::npos) << "message: \"" << text << "\"";
        if (c.shader) {
            EXPECT_EQ(tv::last_error(), "");
        }
    }
    // Vertical sync: where the backend cannot change it, the failure says why.
    for (const bool on : {true, false}) {
        tv::detail::set_error("");
        if (!tv::set_vsync(on)) {
            EXPECT_NE(tv::last_error(), "") << "vsync " << on;
        }
    }
    tv::destroy_bitmap(texture);
}

TEST_F(GraphicsFxCompute, UploadAtAnOffsetKeepsWhatLiesBefore) {
    tv::StorageBuffer buffer(256);
    ASSERT_TRUE(buffer.is_valid());
    std::vector<uint8_t> low(256), high(128);
    for (size_t i = 0; i < low.size(); ++i) low[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < high.size(); ++i) high[i] = static_cast<uint8_t>(255 - i);
    ASSERT_TRUE(buffer.upload(low.data(), 256, 0));
    ASSERT_TRUE(buffer.upload(high.data(), 128, 128));
    EXPECT_FALSE(buffer.upload(high.data(), 128, 129));
    std::vector<uint8_t> all(256, 0);
    ASSERT_TRUE(buffer.readback(all.data(), 256, 0));
    EXPECT_EQ(0, std::memcmp(all.data(), low.data(), 128));
    EXPECT_EQ(0, std::memcmp(all.data() + 128, high.data(), 128));
    std::vector<uint8_t> part(128, 0);
    ASSERT_TRUE(buffer.readback(part.data(), 128, 128));
    EXPECT_EQ(part, high);
    EXPECT_EQ(buffer.size_bytes(), 256u);
}

// length() of a runtime-sized array counts its elements past what precedes it, whatever the
// element's size.
TEST_F(GraphicsFxCompute, RuntimeArrayLengthCountsElements) {
    struct Case {
        const char* name;
        const char* block;  // the members of the measured buffer
        uint64_t bytes;
        uint32_t expected;
    };
    const Case cases[] = {
        {"words", "uint values[];", 1000 * 4, 1000},
        // Not a whole number of 16-byte rows: the count is of the buffer as created.
        {"an odd number of words", "uint values[];", 1001 * 4, 1001},
        {"after a header", "uvec4 header; vec2 values[];", 16 + 100 * 8, 100},
        {"structures", "uint count; Item values[];", 16 + 7 * 32, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = std::string("#version 430 core\n"
                                               "layout(local_size_x = 1) in;\n"
                                               "struct Item { vec4 a; float b; };\n"
                                               "layout(std430, binding = 0) buffer Measured { ") +
                                   c.block +
                                   " };\n"
                                   "layout(std430, binding = 1) buffer Result { uint result; };\n"
                                   "void main() { result = uint(values.length()); }\n";
        tv::Shader shader;
        ASSERT_TRUE(shader.load_compute(source, c.name)) << shader.error();
        tv::StorageBuffer measured(c.bytes), result(4);
        ASSERT_TRUE(measured.is_valid() && result.is_valid());
        const uint32_t unset = 0xdeadbeef;
        ASSERT_TRUE(result.upload(&unset, 4));
        ASSERT_TRUE(measured.bind(0));
        ASSERT_TRUE(result.bind(1));
        ASSERT_TRUE(tv::dispatch_compute_for(shader, 1, 1, 1, 1, 1, 1));
        tv::compute_barrier();
        uint32_t got = 0;
        ASSERT_TRUE(result.readback(&got, 4));
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(GraphicsFxCompute, ComputeStoresIntoATexture) {
    // The image's name picks the unit it is written through, whatever binding it declares.
    struct Case {
        const char* name;
        int binding;
        uint32_t unit;
    };
    const Case cases[] = {
        {"declared unit", 0, 0},
        {"unit chosen by name", 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::Shader shader;
        ASSERT_TRUE(shader.load_compute(image_compute(c.binding))) << shader.error();
        tv::Bitmap* image = tv::create_video_bitmap(16, 16);
        ASSERT_NE(image, nullptr);
        EXPECT_TRUE(shader.set_storage_texture("uImage", c.unit, image));
        ASSERT_TRUE(tv::dispatch_compute_for(shader, 16, 16, 1, 8, 8, 1));
        tv::compute_barrier();
        const Image got = read_texture(image->texture, 16, 16);
        Image expected(16, 16);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                expected.set(x, y, Colour(uint8_t(x * 16), uint8_t(y * 16), 200, 255));
        EXPECT_TRUE(tv::test::images_match(got, expected, c.name, 1));
        tv::destroy_bitmap(image);
    }
}

// A program written as for OpenGL: loose uniforms, an image and a buffer at the same binding
// number, and the group count read from gl_NumWorkGroups.
TEST_F(GraphicsFxCompute, ProgramsWrittenAsForOpenGlComputeAlike) {
    const char* const source = R"(#version 430 core
layout(local_size_x = 4, local_size_y = 4) in;
layout(std430, binding = 0) buffer Data { uint values[]; };
layout(rgba8, binding = 0) uniform writeonly image2D uImage;
uniform float uScale;
uniform uint uBase;
uniform int uShift;
void main() {
    uvec3 groups = gl_NumWorkGroups;
    uvec2 p = gl_GlobalInvocationID.xy;
    uint i = p.y * groups.x * 4u + p.x;
    values[i] = uint(float(i) * uScale) + uBase + groups.x * 1000u + groups.y * 100000u;
    imageStore(uImage, ivec2(p), vec4(float(p.x * 16u + uint(uShift)) / 255.0,
                                      float(p.y * 16u) / 255.0, uScale / 4.0, 1.0));
}
)";
    // The layout a caller may give, as for a push-constant block elsewhere, changes nothing.
    struct Case {
        const char* name;
        std::vector<tv::ShaderUniform> layout;
    };
    const Case cases[] = {
        {"without a layout", {}},
        {"with a layout", {{"uScale", 0, 4}, {"uBase", 4, 4}, {"uShift", 8, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::Shader shader;
        ASSERT_TRUE(shader.load_compute(source, c.layout, "loose")) << shader.error();
        EXPECT_TRUE(shader.set_uniform("uScale", 2.0f));
        EXPECT_TRUE(shader.set_uniform("uBase", 7));
        EXPECT_TRUE(shader.set_uniform("uShift", 3));
        constexpr int size = 16;
        tv::StorageBuffer buffer(size * size * 4);
        tv::Bitmap* image = tv::create_video_bitmap(size, size);
        ASSERT_TRUE(buffer.is_valid() && image);
        ASSERT_TRUE(buffer.bind(0));
        EXPECT_TRUE(shader.set_storage_texture("uImage", 0, image));
        ASSERT_TRUE(tv::dispatch_compute_for(shader, size, size, 1, 4, 4, 1)) << tv::last_error();
        tv::compute_barrier();
        std::vector<uint32_t> out(size * size, 0);
        ASSERT_TRUE(buffer.readback(out.data(), out.size() * 4));
        for (uint32_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i * 2 + 7 + 4 * 1000 + 4 * 100000) << "at " << i;
        const Image got = read_texture(image->texture, size, size);
        Image expected(size, size);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                expected.set(x, y, Colour(uint8_t(x * 16 + 3), uint8_t(y * 16), 128, 255));
        EXPECT_TRUE(tv::test::images_match(got, expected, c.name, 1));
        tv::destroy_bitmap(image);
    }
}

// Programs dispatched several times in a frame, with their loose uniforms set and a buffer
// bound between the dispatches: each dispatch runs with the values and the buffer given before
// it, whichever program was current when the buffer was bound.
TEST_F(GraphicsFxCompute, EachDispatchKeepsTheUniformsAndBufferGivenBeforeIt) {
    const char* const source = R"(#version 430 core
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Data { uint values[]; };
uniform uint uSlot;
uniform float uAdd;
void main() { values[uSlot] = values[uSlot] * 10u + uint(uAdd); }
)";
    tv::Shader programs[2];
    ASSERT_TRUE(programs[0].load_compute(source, "loose")) << programs[0].error();
    ASSERT_TRUE(programs[1].load_compute(source, {{"uSlot", 0, 4}, {"uAdd", 4, 4}}, "laid out"))
        << programs[1].error();
    tv::StorageBuffer buffers[2] = {tv::StorageBuffer(16), tv::StorageBuffer(16)};
    ASSERT_TRUE(buffers[0].is_valid() && buffers[1].is_valid());
    struct Dispatch {
        int program, buffer;
        uint32_t slot;
        float add;
    };
    // Slot 1 of buffer 0 three times, so the order shows too.
    const Dispatch dispatches[] = {
        {0, 0, 1, 3}, {1, 1, 0, 5}, {0, 0, 2, 7}, {0, 1, 1, 4}, {1, 0, 1, 2}, {0, 0, 1, 6},
    };
    std::vector<uint32_t> expected[2] = {std::vector<uint32_t>(4, 0), std::vector<uint32_t>(4, 0)};
    for (const Dispatch& d : dispatches) {
        const tv::Shader& shader = programs[d.program];
        ASSERT_TRUE(shader.set_uniform("uSlot", static_cast<int>(d.slot)));
        ASSERT_TRUE(shader.set_uniform("uAdd", d.add));
        ASSERT_TRUE(buffers[d.buffer].bind(0));
        ASSERT_TRUE(shader.use());
        ASSERT_TRUE(shader.dispatch_compute(1, 1, 1)) << tv::last_error();
        tv::compute_barrier();
        uint32_t& v = expected[d.buffer][d.slot];
        v = v * 10 + static_cast<uint32_t>(d.add);
    }
    programs[0].stop();
    for (int b = 0; b < 2; ++b) {
        SCOPED_TRACE("buffer " + std::to_string(b));
        std::vector<uint32_t> out(4, 0);
        ASSERT_TRUE(buffers[b].readback(out.data(), out.size() * 4));
        EXPECT_EQ(out, expected[b]);
    }
}

// Storage buffers and images are bound for whichever program dispatches next, as OpenGL's
// bindings are: a program kept from an earlier round, whose buffer and image were bound while it
// was current, reads what was bound since, while another program was current, whether the
// earlier ones were destroyed or kept.
TEST_F(GraphicsFxCompute, ABindingServesTheNextDispatchOfAnyProgram) {
    const char* const counting = R"(#version 430 core
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Data { uint values[]; };
layout(rgba8, binding = 1) uniform image2D uImage;
void main() {
    values[0] += 1u;
    imageStore(uImage, ivec2(0), imageLoad(uImage, ivec2(0)) + vec4(0.25, 0.0, 0.0, 1.0));
}
)";
    struct Case {
        const char* name;
        bool destroy_earlier;
    };
    const Case cases[] = {{"earlier buffer and image destroyed", true},
                          {"earlier buffer and image kept", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::Shader kept, other;
        ASSERT_TRUE(kept.load_compute(counting, "kept")) << kept.error();
        ASSERT_TRUE(other.load_compute(fill_compute, "other")) << other.error();
        tv::StorageBuffer* earlier = new tv::StorageBuffer(16);
        tv::Bitmap* earlier_image = tv::create_video_bitmap(4, 4);
        ASSERT_TRUE(earlier->is_valid() && earlier_image);
        ASSERT_TRUE(kept.set_storage_texture("uImage", 0, earlier_image));
        ASSERT_TRUE(earlier->bind(0));
        ASSERT_TRUE(kept.dispatch_compute(1, 1, 1)) << tv::last_error();
        tv::compute_barrier();
        if (c.destroy_earlier) {
            delete earlier;
            earlier = nullptr;
            tv::destroy_bitmap(earlier_image);
            earlier_image = nullptr;
        }
        tv::show_video_bitmap();

        tv::StorageBuffer later(16);
        tv::Bitmap* later_image = tv::create_video_bitmap(4, 4);
        ASSERT_TRUE(later.is_valid() && later_image);
        tv::clear_to_colour(later_image, Colour(0, 0, 0, 0));
        ASSERT_TRUE(other.set_storage_texture(0, later_image));
        ASSERT_TRUE(later.bind(0));
        tv::clear_error();
        ASSERT_TRUE(kept.dispatch_compute(1, 1, 1)) << "last error: \"" << tv::last_error() << "\"";
        tv::compute_barrier();
        uint32_t count = 0;
        ASSERT_TRUE(later.readback(&count, 4));
        EXPECT_EQ(count, 1u);
        const Image got = read_texture(later_image->texture, 4, 4);
        EXPECT_EQ(got.at(0, 0), Colour(64, 0, 0, 255));
        if (earlier) {
            ASSERT_TRUE(earlier->readback(&count, 4));
            EXPECT_EQ(count, 1u) << "the earlier buffer was written again";
        }
        delete earlier;
        tv::destroy_bitmap(earlier_image);
        tv::destroy_bitmap(later_image);
    }
}

// A program destroyed right after the frame that dispatched it was presented, while the device
// may still run that frame: nothing the frame uses is destroyed under it.
TEST_F(GraphicsFxCompute, AProgramDestroyedAfterItsFrameOutlivesItsWork) {
    tv::StorageBuffer buffer(1000 * 4);
    ASSERT_TRUE(buffer.bind(0));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        tv::Shader shader;
        ASSERT_TRUE(shader.load_compute(fill_compute, "fill")) << shader.error();
        ASSERT_TRUE(tv::dispatch_compute_for(shader, 1000, 1, 1, 64, 1, 1)) << tv::last_error();
        tv::show_video_bitmap();
    }
    std::vector<uint32_t> out(1000, 0);
    ASSERT_TRUE(buffer.readback(out.data(), out.size() * 4));
    EXPECT_EQ(out[999], 999u * 3 + 7);
}

// A refusal repeated says why again, not a reason of the library's own in place of the
// backend's.
TEST_F(GraphicsFxCompute, ARepeatedRefusalSaysWhyAgain) {
    tv::Shader shader;
    ASSERT_TRUE(shader.load_compute(fill_compute, "fill")) << shader.error();
    tv::StorageBuffer buffer(256);
    ASSERT_TRUE(buffer.bind(0));
    tv::detail::set_error("an earlier failure");
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(shader.dispatch_compute(UINT32_MAX, 1, 1));
        EXPECT_NE(shader.error().find("compute groups in one dimension"), std::string::npos)
            << shader.error();
        EXPECT_EQ(tv::last_error(), "an earlier failure");
    }
    // A dispatch that succeeds leaves the last error as it was too.
    ASSERT_TRUE(shader.dispatch_compute(1, 1, 1)) << shader.error();
    EXPECT_EQ(tv::last_error(), "an earlier failure");
    tv::clear_error();
}

// A buffer never written reads as zeros, also where a freed one lay before.
TEST_F(GraphicsFxCompute, AFreshStorageBufferReadsZero) {
    constexpr uint64_t bytes = 64 * 1024;
    std::vector<uint8_t> pattern(bytes, 0xA5);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tv::StorageBuffer fresh(bytes);
        ASSERT_TRUE(fresh.is_valid());
        std::vector<uint8_t> got(bytes, 0xFF);
        ASSERT_TRUE(fresh.readback(got.data(), bytes));
        EXPECT_EQ(std::count(got.begin(), got.end(), 0), static_cast<long>(bytes));
        ASSERT_TRUE(fresh.upload(pattern.data(), bytes));
    }
}

// Past the device's group limit a dispatch is refused, with the reason in the shader's text.
TEST_F(GraphicsFxCompute, ADispatchPastTheGroupLimitSaysWhy) {
    tv::Shader shader;
    ASSERT_TRUE(shader.load_compute(fill_compute, "fill")) << shader.error();
    tv::StorageBuffer buffer(256);
    ASSERT_TRUE(buffer.bind(0));
    tv::clear_error();
    if (shader.dispatch_compute(70000, 1, 1)) {
        EXPECT_NE(tv::test::gpu_backend(), tv::GraphicsBackend::Direct3D12)
            << "Direct3D 12 takes at most 65535 groups per dimension";
        return;
    }
    EXPECT_NE(shader.error().find("70000"), std::string::npos) << shader.error();
    EXPECT_EQ(tv::last_error(), "");
    if (tv::test::gpu_backend() == tv::GraphicsBackend::Direct3D12) {
        EXPECT_NE(shader.error().find("65535"), std::string::npos) << shader.error();
    }
}

TEST_F(GraphicsFxCompute, ScreenFade) {
    struct Case {
        const char* name;
        Colour fade, expected;
    };
    const Case cases[] = {
        {"opaque red covers", Colour(255, 0, 0, 255), Colour(255, 0, 0)},
        {"transparent leaves the screen", Colour(255, 0, 0, 0), Colour(0, 0, 255)},
        {"half white blends", Colour(255, 255, 255, 128), Colour(128, 128, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::clear_to_colour(tv::screen, Colour(0, 0, 255));
        tv::ScreenFade fade;
        fade.set_colour(c.fade);
        fade.apply();
        const Image screen = read_screen();
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{959, 719}, std::pair{480, 360}}) {
            const Colour got = screen.at(x, y);
            EXPECT_NEAR(got.r, c.expected.r, 1) << x << "," << y;
            EXPECT_NEAR(got.g, c.expected.g, 1) << x << "," << y;
            EXPECT_NEAR(got.b, c.expected.b, 1) << x << "," << y;
        }
    }
}

}  // namespace
