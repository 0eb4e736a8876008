// vulkan_effects_test.cpp: the Vulkan renderer's built-in programs: names that give reserved ids
// without compiling, the parameter blocks' defaults, the setters' accepted, ignored and refused
// names, what an effect computes at every sample count and primitive class, and the lighting
// pass without its buffers.
#include "vulkan_renderer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace tv::test {
namespace {

constexpr uint32_t light_cull = 0x80000000u, lighting = 0x80000001u, vignette = 0x80000002u;
constexpr uint32_t blur = 0x80000004u, colour_adjust = 0x80000006u;
constexpr uint32_t chromatic = 0x80000007u, pixelate = 0x80000008u, radial_blur = 0x80000009u;
constexpr uint32_t crt = 0x8000000Bu, shockwave = 0x8000000Du;
constexpr const char* refused = "Vulkan renderer resources are not implemented yet.";

uint32_t word(float f) {
    uint32_t u = 0;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

class BuiltinEffects : public VulkanRendererTest {
protected:
    void TearDown() override {
        vulkan_test_hooks().glsl_compiler.clear();
        VulkanRendererTest::TearDown();
    }
    const uint32_t* block(uint32_t id) {
        if (id == light_cull) return r->light_cull_params.data();
        if (id == lighting) return r->lighting_params.data();
        BuiltinEffect* e = r->find_effect(id);
        return e ? e->params.data() : nullptr;
    }
    // A square texture of one grey level, 4 by 4 unless given.
    uint32_t grey_texture(uint8_t level, int size = 4) {
        TextureDesc desc;
        desc.width = desc.height = size;
        uint32_t id = 0;
        EXPECT_TRUE(r->create_texture(desc, id));
        std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4, level);
        for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
        EXPECT_TRUE(r->upload_texture(id, size, size, px.data()));
        return id;
    }
};

// Both sources carrying an effect's name give its reserved id whatever their text, and run no
// compiler: the compiler here is one that always fails.
TEST_F(BuiltinEffects, NamesGiveReservedIdsWithoutCompiling) {
    vulkan_test_hooks().glsl_compiler = "/bin/false";
    struct Case {
        const char* name;
        uint32_t id;
    };
    const Case cases[] = {
        {"lighting", 0x80000001u},
        {"vignette", 0x80000002u},
        {"bloom-bright", 0x80000003u},
        {"bloom-blur", 0x80000004u},
        {"bloom-composite", 0x80000005u},
        {"colour-adjust", 0x80000006u},
        {"chromatic-aberration", 0x80000007u},
        {"pixelate", 0x80000008u},
        {"radial-blur", 0x80000009u},
        {"heat-haze", 0x8000000Au},
        {"crt", 0x8000000Bu},
        {"dither", 0x8000000Cu},
        {"shockwave", 0x8000000Du},
        {"film-grain", 0x8000000Eu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShaderSource vertex, fragment;
        vertex.name = fragment.name = c.name;
        vertex.text = "not GLSL at all";
        fragment.kind = 1;  // the kind is not consulted either
        uint32_t id = 0;
        EXPECT_TRUE(r->create_shader(vertex, fragment, id, error)) << error;
        EXPECT_EQ(id, c.id);
    }
    EXPECT_EQ(r->next_program_id, 1u);

    // One name only is no request: the text goes to the compiler.
    ShaderSource vertex, fragment;
    vertex.name = "bloom-blur";
    fragment.name = "bloom";
    uint32_t id = 0;
    EXPECT_FALSE(r->create_shader(vertex, fragment, id, error));
    EXPECT_EQ(error.rfind("glslangValidator failed to compile the supplied Vulkan shader", 0), 0u)
        << error;
    EXPECT_EQ(id, 0u);

    ShaderSource cull;
    cull.name = "light-cull";
    EXPECT_TRUE(r->create_compute_shader(cull, id, error)) << error;
    EXPECT_EQ(id, light_cull);
}

TEST_F(BuiltinEffects, BlocksStartWithTheirDefaults) {
    struct Case {
        const char* name;
        uint32_t id;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {"shockwave",
         shockwave,
         {word(0.5f), word(0.5f), word(0.25f), word(0.08f), word(0.025f), 0, 0, 0}},
        {"radial blur, samples an integer",
         radial_blur,
         {word(0.5f), word(0.5f), word(0.25f), 8, 0, 0, 0, 0}},
        {"colour adjust", colour_adjust, {0, word(1.0f), word(1.0f), 0, 0, 0, 0, 0}},
        {"pixelate", pixelate, {0, 0, word(8.0f), word(8.0f), 0, 0, 0, 0}},
        {"crt", crt, {0, 0, word(4.0f), word(0.35f), word(0.18f), 0, 0, 0}},
        {"dither", 0x8000000Cu, {0, 0, word(1.0f), word(4.0f), 0, 0, 0, 0}},
        {"heat haze", 0x8000000Au, {word(0.008f), word(24.0f), 0, 0, 0, 0, 0, 0}},
        {"film grain", 0x8000000Eu, {word(0.08f), 0, 0, 0, 0, 0, 0, 0}},
        {"bloom blur", blur, {0, 0, 0, 0, 0, 0, word(1.0f), 0}},
        {"vignette", vignette, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"lighting", lighting, {0, 0, 0, 0, 0, 0, 0, word(64.0f)}},
        {"light cull", light_cull, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t* b = block(c.id);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(b, b + c.words.size()), c.words);
    }
    // All three projections start as zeros.
    for (const float* m : {r->effect_projection, r->vignette_projection, r->lighting_projection})
        EXPECT_EQ(std::vector<float>(m, m + 16), std::vector<float>(16, 0.0f));
}

// Each row, in order on one renderer: a setter call, its result, the program current afterwards
// (0: still the plain program) and one slot of a block as it must stand after the call.
TEST_F(BuiltinEffects, SettersAcceptIgnoreOrRefuseTheirNames) {
    struct Case {
        const char* name;
        std::function<bool(VulkanRenderer&)> call;
        bool result;
        uint32_t current;
        uint32_t id, slot, value;
    };
    const Case cases[] = {
        {"pixelSize as one float sets both",
         [](VulkanRenderer& v) { return v.set_shader_float(pixelate, "pixelSize", 3.0f); }, true,
         pixelate, pixelate, 3, word(3.0f)},
        {"pixelSize as two floats",
         [](VulkanRenderer& v) { return v.set_shader_float2(pixelate, "pixelSize", 1.0f, 2.0f); },
         false, 0, pixelate, 2, word(3.0f)},
        {"unknown float on the vignette",
         [](VulkanRenderer& v) { return v.set_shader_float(vignette, "unknown", 1.0f); }, true,
         vignette, vignette, 0, 0},
        {"unknown float on chromatic aberration",
         [](VulkanRenderer& v) { return v.set_shader_float(chromatic, "unknown", 1.0f); }, false, 0,
         chromatic, 0, 0},
        {"source on colour adjust",
         [](VulkanRenderer& v) { return v.set_shader_int(colour_adjust, "source", 5); }, true,
         colour_adjust, colour_adjust, 0, 0},
        {"unknown on bloom blur still current",
         [](VulkanRenderer& v) { return v.set_shader_float(blur, "unknown", 1.0f); }, false, blur,
         blur, 6, word(1.0f)},
        {"premultipliedSource as an int",
         [](VulkanRenderer& v) { return v.set_shader_int(blur, "premultipliedSource", 1); }, true,
         blur, blur, 5, 1},
        {"radius as an int",
         [](VulkanRenderer& v) { return v.set_shader_int(vignette, "radius", 1); }, false, 0,
         vignette, 0, 0},
        {"unknown int on the lighting",
         [](VulkanRenderer& v) { return v.set_shader_int(lighting, "unknown", 1); }, true, lighting,
         lighting, 2, 0},
        {"unknown float on the lighting",
         [](VulkanRenderer& v) { return v.set_shader_float(lighting, "unknown", 1.0f); }, false, 0,
         lighting, 7, word(64.0f)},
        {"tileCount of the lighting",
         [](VulkanRenderer& v) { return v.set_shader_int2(lighting, "tileCount", 4, 3); }, true,
         lighting, lighting, 1, 3},
        {"screenSize of the light culling",
         [](VulkanRenderer& v) { return v.set_shader_int2(light_cull, "screenSize", 1280, 720); },
         true, 0, light_cull, 1, 720},
        {"three floats on an effect",
         [](VulkanRenderer& v) { return v.set_shader_float3(vignette, "radius", 1, 2, 3); }, false,
         0, vignette, 0, 0},
        {"a null name", [](VulkanRenderer& v) { return v.set_shader_float(vignette, nullptr, 1); },
         false, 0, vignette, 0, 0},
        {"an id that is no program",
         [](VulkanRenderer& v) { return v.set_shader_float(0x8000000Fu, "radius", 1); }, false, 0,
         vignette, 0, 0},
        {"projection of the light culling",
         [](VulkanRenderer& v) {
             const float m[16] = {};
             return v.set_shader_mat4(light_cull, "uProjection", m);
         },
         false, 0, light_cull, 0, 1280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r->current_program = 0;
        r->error_message.clear();
        EXPECT_EQ(c.call(*r), c.result);
        EXPECT_EQ(r->current_program, c.current);
        EXPECT_EQ(r->error_message, c.result ? "" : refused);
        EXPECT_EQ(block(c.id)[c.slot], c.value);
    }

    // The twelve shared effects share one projection; the vignette and the lighting have theirs.
    float m[16] = {};
    m[0] = 2.0f;
    EXPECT_TRUE(r->set_shader_mat4(colour_adjust, "uProjection", m));
    EXPECT_EQ(r->effect_projection[0], 2.0f);
    EXPECT_EQ(r->vignette_projection[0], 0.0f);
    EXPECT_EQ(r->lighting_projection[0], 0.0f);
    EXPECT_FALSE(r->set_shader_mat4(crt, "projection", m));

    // Every built-in drawing program starts 2D drawing with its projection set.
    for (uint32_t id = lighting; id <= 0x8000000Eu; ++id) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(r->begin_shader_2d(id, width, height));
        EXPECT_EQ(r->current_program, id);
    }
    EXPECT_NE(r->lighting_projection[0], 0.0f);
    EXPECT_FALSE(r->begin_shader_2d(0x8000000Fu, width, height));
    EXPECT_TRUE(r->end_frame(error)) << error;
}

// Colour adjust over a grey texture gives what its shader computes, in one- and four-sample
// targets and for every primitive class the batch hands it.
TEST_F(BuiltinEffects, ColourAdjustComputesItsValueAtEverySampleCount) {
    const uint32_t grey = grey_texture(128);
    // (128 / 255 + 0.1 - 0.5) * 1.5 + 0.5, as a byte: 166.5, so 166 or 167.
    const int expected = 166;
    for (int requested : {1, 4}) {
        SCOPED_TRACE(std::to_string(requested) + " samples");
        int samples = requested;
        uint32_t texture = 0, framebuffer = 0;
        ASSERT_TRUE(r->create_render_target_3d(16, 16, samples, texture, framebuffer));
        ASSERT_EQ(samples, requested);
        ASSERT_TRUE(r->begin_render_target(framebuffer, 16, 16, error)) << error;
        ASSERT_TRUE(r->clear_frame(0, 0, 0, 1));
        ASSERT_TRUE(r->begin_shader_2d(colour_adjust, 16, 16));
        ASSERT_TRUE(r->set_shader_float(colour_adjust, "brightness", 0.1f));
        ASSERT_TRUE(r->set_shader_float(colour_adjust, "contrast", 1.5f));
        // A fan over the left half, a line along row 12 and a point at (12, 4) on the right.
        const Vertex2D fan[4] = {{0, 0, 0, 0, 1, 1, 1, 1},
                                 {8, 0, 1, 0, 1, 1, 1, 1},
                                 {8, 16, 1, 1, 1, 1, 1, 1},
                                 {0, 16, 0, 1, 1, 1, 1, 1}};
        r->submit_2d(PrimitiveType::TriangleFan, fan, 4, grey);
        const Vertex2D line[2] = {{8, 12.5f, 0.5f, 0.5f, 1, 1, 1, 1},
                                  {16, 12.5f, 0.5f, 0.5f, 1, 1, 1, 1}};
        r->submit_2d(PrimitiveType::Lines, line, 2, grey);
        const Vertex2D point = {12.5f, 4.5f, 0.5f, 0.5f, 1, 1, 1, 1};
        r->submit_2d(PrimitiveType::Points, &point, 1, grey);
        r->flush_2d();
        EXPECT_EQ(r->error_message, "");
        ASSERT_TRUE(r->end_render_target(error)) << error;
        const std::vector<uint8_t> px = read(framebuffer, 16, 16);
        for (const auto& [x, y] :
             {std::pair{2, 2}, std::pair{7, 15}, std::pair{11, 12}, std::pair{12, 4}}) {
            const uint8_t* p = at(px, 16, x, y);
            EXPECT_NEAR(p[0], expected, 1) << x << "," << y << ": " << rgba(p);
            EXPECT_EQ(p[0], p[1]);
            EXPECT_EQ(p[0], p[2]);
        }
        EXPECT_EQ(at(px, 16, 12, 8)[0], 0) << "between the line and the point";
        r->destroy_render_target(texture, framebuffer);
    }
    r->destroy_texture(grey);
}

// Two composites in one frame, each with its own glow texture, and the blur's blend: additive
// adds to what is there, otherwise it covers it.
TEST_F(BuiltinEffects, CompositeAndBlurDrawsKeepTheirOwnInputs) {
    const uint32_t base = grey_texture(64), dim = grey_texture(128), bright = grey_texture(255);
    ASSERT_TRUE(r->begin_frame(error)) << error;
    ASSERT_TRUE(r->clear_frame(0.25f, 0.25f, 0.25f, 1));
    ASSERT_TRUE(r->begin_shader_2d(0x80000005u, width, height));
    ASSERT_TRUE(r->set_shader_float(0x80000005u, "intensity", 0.5f));
    r->bind_texture_unit(1, dim);
    quad(0, 0, 20, 20, white, base);
    r->bind_texture_unit(1, bright);
    quad(20, 0, 20, 20, white, base);

    ASSERT_TRUE(r->begin_shader_2d(blur, width, height));
    quad(0, 40, 20, 20, white, base);
    r->set_blend_mode(BlendMode::Additive);
    quad(20, 40, 20, 20, white, base);
    r->set_blend_mode(BlendMode::Alpha);
    const std::vector<uint8_t> px = read(0, width, height);
    struct Case {
        const char* name;
        int x, y, value;
    };
    // 64 + 128 x 0.5 x 0.12 and 64 + 255 x 0.5 x 0.12 (the composite scales the intensity as
    // OpenGL's caller does), the blur of a flat grey, and that added to the clear colour.
    const Case cases[] = {{"dim glow", 10, 10, 72},
                          {"bright glow", 30, 10, 79},
                          {"blur covering", 10, 50, 64},
                          {"blur adding", 30, 50, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(at(px, width, c.x, c.y)[0], c.value, 2) << rgba(at(px, width, c.x, c.y));
    }
    EXPECT_TRUE(r->end_frame(error)) << error;
    for (uint32_t t : {base, dim, bright}) r->destroy_texture(t);
}

// The light culling lists the light for every tile it touches, and the lighting pass lights the
// batch texture with it: the culling's own buffers feed the pass, in one frame.
TEST_F(BuiltinEffects, LightCullingFeedsTheLightingPass) {
    struct Light {
        float position[4];  // x, y, radius, height
        float colour[4];    // rgb, intensity
    };
    const Light light = {{4, 4, 100, 0}, {1, 0, 0, 1}};
    const uint32_t tiles = 4, per_tile = 64;
    uint32_t buffers[4] = {};
    const uint64_t sizes[4] = {sizeof(Light), tiles * 4, tiles * per_tile * 4, 16};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(r->create_storage_buffer(sizes[i], buffers[i])) << r->error_message;
        const std::vector<uint8_t> zeros(sizes[i], 0);
        ASSERT_TRUE(r->upload_storage_buffer(buffers[i], 0, sizes[i], zeros.data(), false));
    }
    ASSERT_TRUE(r->upload_storage_buffer(buffers[0], 0, sizeof(light), &light, false));
    for (uint32_t i = 0; i < 4; ++i) r->bind_storage_buffer(2 + i, buffers[i]);

    // The pass lights in the pixels of the texture it draws: as large as the target here.
    const uint32_t white_texture = grey_texture(255, 16);
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target(16, 16, texture, framebuffer));
    ASSERT_TRUE(r->begin_frame(error)) << error;
    ASSERT_TRUE(r->set_shader_int2(light_cull, "screenSize", 16, 16));
    ASSERT_TRUE(r->set_shader_int2(light_cull, "tileCount", 2, 2));
    ASSERT_TRUE(r->set_shader_int(light_cull, "lightCount", 1));
    ASSERT_TRUE(r->dispatch_compute(light_cull, 1, 1, 1)) << r->error_message;

    ASSERT_TRUE(r->begin_render_target(framebuffer, 16, 16, error)) << error;
    ASSERT_TRUE(r->clear_frame(0, 0, 0, 1));
    ASSERT_TRUE(r->begin_shader_2d(lighting, 16, 16));
    ASSERT_TRUE(r->set_shader_int2(lighting, "tileCount", 2, 2));
    ASSERT_TRUE(r->set_shader_int(lighting, "lightCount", 1));
    ASSERT_TRUE(r->set_shader_float(lighting, "ambient", 0.1f));
    const Vertex2D fan[4] = {{0, 0, 0, 0, 1, 1, 1, 1},
                             {16, 0, 1, 0, 1, 1, 1, 1},
                             {16, 16, 1, 1, 1, 1, 1, 1},
                             {0, 16, 0, 1, 1, 1, 1, 1}};
    r->submit_2d(PrimitiveType::TriangleFan, fan, 4, white_texture);
    r->flush_2d();
    ASSERT_TRUE(r->end_render_target(error)) << error;
    const std::vector<uint8_t> px = read(framebuffer, 16, 16);
    EXPECT_TRUE(r->end_frame(error)) << error;

    std::vector<uint32_t> counts(tiles);
    ASSERT_TRUE(r->readback_storage_buffer(buffers[1], 0, tiles * 4, counts.data()));
    EXPECT_EQ(counts, std::vector<uint32_t>(tiles, 1u));
    // Ambient everywhere; the red light falls off with the square of the distance.
    for (const auto& [x, y] : {std::pair{4, 4}, std::pair{12, 12}, std::pair{12, 3}}) {
        const uint8_t* p = at(px, 16, x, y);
        const float d = std::hypot(x + 0.5f - 4.0f, y + 0.5f - 4.0f);
        const float fall = 1.0f - d / 100.0f;
        EXPECT_NEAR(p[0], std::min(1.0f, 0.1f + fall * fall) * 255.0f, 2) << rgba(p);
        EXPECT_NEAR(p[1], 25.5f, 1) << rgba(p);
        EXPECT_EQ(p[1], p[2]);
    }
    r->destroy_render_target(texture, framebuffer);
    r->destroy_texture(white_texture);
    for (uint32_t b : buffers) r->destroy_storage_buffer(b);
}

// Without its four storage buffers the lighting pass draws nothing and says nothing; the light
// culling cannot be dispatched; destroying either kind of built-in destroys nothing.
TEST_F(BuiltinEffects, LightingWithoutItsBuffersDrawsNothing) {
    ASSERT_TRUE(r->begin_frame(error)) << error;
    ASSERT_TRUE(r->clear_frame(0, 0, 0, 1));
    ASSERT_TRUE(r->begin_shader_2d(lighting, width, height));
    quad(0, 0, 40, 40, white);
    r->flush_2d();
    EXPECT_EQ(r->error_message, "");
    EXPECT_FALSE(r->dispatch_compute(light_cull, 1, 1, 1));
    EXPECT_EQ(r->error_message, refused);
    r->destroy_shader(light_cull);
    r->destroy_shader(blur);
    EXPECT_TRUE(r->use_shader(blur));
    EXPECT_TRUE(r->use_shader(light_cull));
    EXPECT_EQ(at(read(0, width, height), width, 10, 10)[0], 0);
    EXPECT_TRUE(r->end_frame(error)) << error;
}

}  // namespace
}  // namespace tv::test
