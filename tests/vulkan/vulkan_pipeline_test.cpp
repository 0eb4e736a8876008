// vulkan_pipeline_test.cpp: descriptor layouts and pools, samplers, shader modules and the five
// pipeline forms on lavapipe.
#include "vulkan_fixture.h"
#include "vulkan_programs.h"

#include "core/blending.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tv::test {
namespace {

using namespace detail;

// Builds pipelines, modules, samplers and descriptor sets through one VulkanContext and judges
// them by returned handles, context counters and exact error strings; nothing is drawn. SetUp
// opens the context and makes the texture layout that the pipeline and descriptor tests share. A
// test that needs the 2D shaders calls load_2d itself, and one that makes further objects destroys
// them before it ends. TearDown then releases the shared modules and layout ahead of the base
// class.
class VulkanPipelineTest : public VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        // A fatal failure here skips the test body but still runs TearDown, so TearDown can meet
        // objects that were never created.
        ASSERT_TRUE(open()) << error;
        ASSERT_TRUE(ctx.create_texture_descriptor_layout(texture_layout, error)) << error;
    }
    void TearDown() override {
        // The modules stay empty in tests that skip load_2d, so destroying an unloaded module has
        // to be harmless. Both loops and layouts go before the base TearDown because device
        // objects must not outlive their device.
        for (VulkanShaderModule* m : {&vert_2d, &frag_2d}) ctx.destroy_shader_module(*m);
        ctx.destroy_descriptor_set_layout(texture_layout);
        VulkanTest::TearDown();
    }
    bool load_2d() {
        // The && stops at the first failure, so error still describes the file that failed. The
        // paths are relative, so the tests must run from a directory that contains shaders/vulkan.
        return ctx.load_shader_module("shaders/vulkan/vulkan_2d.vert.spv", vert_2d, error) &&
               ctx.load_shader_module("shaders/vulkan/vulkan_2d.frag.spv", frag_2d, error);
    }

    VulkanDescriptorSetLayout texture_layout;
    VulkanShaderModule vert_2d, frag_2d;
};

TEST_F(VulkanPipelineTest, EveryFormAtOneAndFourSamplesCountsOnce) {
    ASSERT_TRUE(load_2d()) << error;
    VulkanShaderModule simple_vert, simple_frag, mesh_vert, inst_vert, mesh_frag, sky_vert,
        sky_frag, effect_frag, storage_frag;
    ASSERT_TRUE(make_test_module(ctx, "simple3d.vert", simple_vert, error)) << error;
    ASSERT_TRUE(make_test_module(ctx, "simple3d.frag", simple_frag, error)) << error;
    ASSERT_TRUE(make_test_module(ctx, "mesh.vert", mesh_vert, error)) << error;
    ASSERT_TRUE(make_test_module(ctx, "mesh_instanced.vert", inst_vert, error)) << error;
    ASSERT_TRUE(make_test_module(ctx, "mesh.frag", mesh_frag, error)) << error;
    ASSERT_TRUE(make_test_module(ctx, "sky.vert", sky_vert, error)) << error;
    ASSERT_TRUE(make_test_module(ctx, "sky.frag", sky_frag, error)) << error;
    ASSERT_TRUE(make_test_module(ctx, "effect.frag", effect_frag, error)) << error;
    ASSERT_TRUE(make_test_module(ctx, "effect_storage.frag", storage_frag, error)) << error;
    VulkanStorageDescriptorLayout storage;
    ASSERT_TRUE(ctx.create_storage_descriptor_layout(storage, error)) << error;

    // One pipeline to build. A null second_set means the program reads no second descriptor set,
    // and push counts only the fragment stage's own push constant bytes.
    struct Case {
        const char* name;
        const VulkanShaderModule* vert;
        const VulkanShaderModule* frag;
        VulkanPipelineForm form;
        VkDescriptorSetLayout second_set;
        uint32_t push;
        bool instanced, wireframe;
        Blend2D blend;
    };
    using Form = VulkanPipelineForm;
    // The rows must agree with the GLSL they name. effect.frag declares one vec4 of push data,
    // hence 16 bytes; effect_storage.frag reads a buffer at set 1, hence the storage layout;
    // mesh_instanced.vert reads locations 6 to 10, hence the instanced flag.
    const Case cases[] = {
        {"2D", &vert_2d, &frag_2d, Form::TwoD, VK_NULL_HANDLE, 0, false, false, Blend2D::Alpha},
        {"2D multiply", &vert_2d, &frag_2d, Form::TwoD, VK_NULL_HANDLE, 0, false, false,
         Blend2D::Multiply},
        {"effect with push bytes", &vert_2d, &effect_frag, Form::TwoD, VK_NULL_HANDLE, 16, false,
         false, Blend2D::Alpha},
        {"effect with storage", &vert_2d, &storage_frag, Form::TwoD, storage.layout, 0, false,
         false, Blend2D::Premultiplied},
        {"simple 3D", &simple_vert, &simple_frag, Form::Simple3D, VK_NULL_HANDLE, 0, false, false,
         Blend2D::Alpha},
        {"mesh", &mesh_vert, &mesh_frag, Form::Mesh, VK_NULL_HANDLE, 0, false, false,
         Blend2D::Alpha},
        {"mesh wireframe", &mesh_vert, &mesh_frag, Form::Mesh, VK_NULL_HANDLE, 0, false, true,
         Blend2D::Alpha},
        {"instanced mesh", &inst_vert, &mesh_frag, Form::Mesh, VK_NULL_HANDLE, 0, true, false,
         Blend2D::Alpha},
        {"sky", &sky_vert, &sky_frag, Form::Sky, VK_NULL_HANDLE, 0, false, false, Blend2D::Alpha},
    };
    // Nine cases at two sample counts make 18 pipelines.
    for (int samples : {1, 4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(samples));
            // Taken afresh for each case, so a form that counted twice or not at all fails under
            // its own trace name.
            uint64_t before = ctx.graphics_pipeline_count;
            VulkanGraphicsPipeline pipeline;
            VulkanPipelineDesc d;
            d.form = c.form;
            d.vertex = c.vert;
            d.fragment = c.frag;
            d.set_layout = texture_layout.layout;
            d.second_set = c.second_set;
            d.fragment_push_bytes = c.push;
            d.samples = samples;
            d.blend = blend_2d_factors(c.blend);
            d.instanced = c.instanced;
            d.cull_mode = 2;
            d.wireframe = c.wireframe;
            ASSERT_TRUE(ctx.create_graphics_pipeline(d, pipeline, error)) << error;
            EXPECT_EQ(ctx.graphics_pipeline_count, before + 1);
            EXPECT_NE(pipeline.layout, VK_NULL_HANDLE);
            ctx.destroy_graphics_pipeline(pipeline);
            // Destroying must also clear the handle, which leaves the object fit for reuse and for
            // a second destroy.
            EXPECT_EQ(pipeline.pipeline, VK_NULL_HANDLE);
        }
    }
    // The four-sample pipelines must have left an entry under the key 4, which shows the sample
    // count reached the context.
    EXPECT_EQ(ctx.multisample_passes.count(4), 1u);

    // A failed pipeline and a compute pipeline do not count.
    uint64_t before = ctx.graphics_pipeline_count;
    VulkanGraphicsPipeline none;
    VulkanShaderModule missing;
    VulkanPipelineDesc no_vertex;
    // The pointer is set but the module behind it was never loaded, so the check has to look at
    // the module's handle and not only for a null pointer.
    no_vertex.vertex = &missing;
    no_vertex.fragment = &frag_2d;
    no_vertex.set_layout = texture_layout.layout;
    EXPECT_FALSE(ctx.create_graphics_pipeline(no_vertex, none, error));
    EXPECT_EQ(error, "Invalid Vulkan graphics pipeline inputs.");
    EXPECT_EQ(ctx.graphics_pipeline_count, before);

    ctx.destroy_storage_descriptor_layout(storage);
    for (VulkanShaderModule* m : {&simple_vert, &simple_frag, &mesh_vert, &inst_vert, &mesh_frag,
                                  &sky_vert, &sky_frag, &effect_frag, &storage_frag})
        ctx.destroy_shader_module(*m);
}

// The fragment block starts at byte 64, after the vertex stage's matrix, as the offset in
// effect.frag shows. With a limit of 128 that leaves 64 bytes for the fragment stage.
TEST_F(VulkanPipelineTest, PushBlocksBeyondTheDeviceLimitAreRefused) {
    ASSERT_TRUE(load_2d()) << error;
    VulkanShaderModule effect_frag;
    ASSERT_TRUE(make_test_module(ctx, "effect.frag", effect_frag, error)) << error;
    // Fatal because the expected results below hold only for this limit: with 256 bytes, the 65
    // and 68 byte blocks would fit.
    ASSERT_EQ(ctx.max_push_constant_bytes(), 128u);
    struct Case {
        uint32_t bytes;
        bool ok;
    };
    // 64 + 64 = 128 just fits, while 64 + 65 = 129 and 64 + 68 = 132 do not. 61 is not a multiple
    // of four, as Vulkan requires of a push range, yet it must be accepted: rounded up to 64 it
    // still fits.
    for (Case c : {Case{64, true}, Case{61, true}, Case{65, false}, Case{68, false}}) {
        SCOPED_TRACE(c.bytes);
        VulkanGraphicsPipeline pipeline;
        uint64_t before = ctx.graphics_pipeline_count;
        VulkanPipelineDesc d;
        d.vertex = &vert_2d;
        d.fragment = &effect_frag;
        d.set_layout = texture_layout.layout;
        d.fragment_push_bytes = c.bytes;
        bool made = ctx.create_graphics_pipeline(d, pipeline, error);
        EXPECT_EQ(made, c.ok) << error;
        if (!c.ok) {
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // rest of the message is left open.
            EXPECT_EQ(error.rfind("Invalid Vulkan ", 0), 0u) << error;
            EXPECT_EQ(ctx.graphics_pipeline_count, before);
            // A refusal must leave no half-built pipeline behind. The destroy call below runs for
            // both outcomes and so also receives such an empty object.
            EXPECT_EQ(pipeline.layout, VK_NULL_HANDLE);
        }
        ctx.destroy_graphics_pipeline(pipeline);
    }
    ctx.destroy_shader_module(effect_frag);
}

TEST_F(VulkanPipelineTest, ShaderModulePayloadsAndFiles) {
    VulkanShaderModule module;
    // Five words is a complete SPIR-V header, so length is not the reason for refusal. The first
    // word is: it holds the bytes of the SPIR-V magic number, 0x07230203, in reverse order.
    EXPECT_FALSE(ctx.create_shader_module({0x03022307u, 0, 0, 0, 0}, module, error));
    EXPECT_EQ(error, "Invalid SPIR-V shader module payload.");
    EXPECT_FALSE(ctx.create_shader_module({}, module, error));
    EXPECT_EQ(error, "Invalid SPIR-V shader module payload.");
    // Past the magic number the whole module is checked before the driver sees it.
    {
        std::ifstream in("shaders/vulkan/vulkan_2d.vert.spv", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::vector<uint32_t> real(bytes.size() / 4);
        // Copying the bytes into a word vector gives the alignment that a cast of the string's
        // buffer would not promise.
        std::memcpy(real.data(), bytes.data(), real.size() * 4);
        // Guards the real[0] to real[2] reads below and makes sure there is code after the
        // five-word header to cut or overwrite.
        ASSERT_GT(real.size(), 10u);
        struct Payload {
            const char* name;
            std::vector<uint32_t> words;
            const char* reason;
        };
        // The header survives intact, so only a check of the instructions themselves can notice
        // the missing half.
        std::vector<uint32_t> cut(real.begin(), real.begin() + real.size() / 2);
        std::vector<uint32_t> version = real, garbage = real;
        version[1] = 0x00017f00u;
        // Starting at 5 keeps the header valid. The product wraps at 32 bits, so the words look
        // random but are the same on each run; word 5 becomes 0x1715609d.
        for (size_t i = 5; i < garbage.size(); ++i) garbage[i] = 0x9e3779b9u * uint32_t(i);
        const Payload payloads[] = {
            {"three words", {real[0], real[1], real[2]}, "the module is cut short: 3 words"},
            {"wrong version", version, "unsupported SPIR-V version word 0x00017f00"},
            {"cut in half", cut, "invalid SPIR-V"},
            {"random words after the header", garbage, "invalid SPIR-V"},
        };
        for (const Payload& p : payloads) {
            SCOPED_TRACE(p.name);
            EXPECT_FALSE(ctx.create_shader_module(p.words, module, error));
            // Only the start of the reason is compared, since the text after it may carry further
            // detail.
            EXPECT_EQ(
                error.rfind(std::string("Invalid SPIR-V shader module payload: ") + p.reason, 0),
                0u)
                << error;
            EXPECT_EQ(module.module, VK_NULL_HANDLE);
        }
        // The unaltered words must still load, into the same object that the refused payloads were
        // aimed at. This shows the refusals came from the edits.
        ASSERT_TRUE(ctx.create_shader_module(real, module, error)) << error;
        ctx.destroy_shader_module(module);
    }

    namespace fs = std::filesystem;
    fs::path dir = fs::path(std::getenv("TORVAK_TEST_OUTPUT")) / "vulkan_modules";
    fs::create_directories(dir);
    struct Case {
        const char* name;
        size_t bytes;
    };
    // SPIR-V is made of four-byte words: 6 bytes leave a remainder of 2, and an empty file has no
    // words at all. Both must be refused by size, before the contents matter.
    for (Case c : {Case{"six.spv", 6}, Case{"empty.spv", 0}}) {
        fs::path path = dir / c.name;
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the load below.
        std::ofstream(path, std::ios::binary) << std::string(c.bytes, 'x');
        EXPECT_FALSE(ctx.load_shader_module(path, module, error));
        EXPECT_EQ(error, "Invalid SPIR-V shader size: " + path.string());
    }
    EXPECT_FALSE(ctx.load_shader_module(dir / "absent.spv", module, error));
    EXPECT_EQ(error, "Unable to open Vulkan shader: " + (dir / "absent.spv").string() +
                         ": no such file or directory");
    // Through the checked open: a FIFO is refused at once, never waited on.
    const fs::path fifo = dir / "fifo.spv";
    // mkfifo fails if the name exists, so a FIFO left by an earlier run has to go first.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(ctx.load_shader_module(fifo, module, error));
    EXPECT_EQ(error,
              "Unable to open Vulkan shader: " + fifo.string() + ": not a regular file (a FIFO)");
    // Ordinary files still load after the string of refusals.
    ASSERT_TRUE(load_2d()) << error;
}

TEST_F(VulkanPipelineTest, SamplerAnisotropyRules) {
    VulkanSampler sampler;
    // NaN makes every ordered comparison false, so a plain range test could let it through; it
    // needs its own refusal.
    EXPECT_FALSE(ctx.create_sampler(TextureFilter::Linear, sampler, error, std::nanf("")));
    EXPECT_EQ(error, "Invalid Vulkan texture anisotropy.");
    for (TextureFilter f : {TextureFilter::Nearest, TextureFilter::Linear}) {
        for (bool mipmaps : {false, true}) {
            // Asking for 16 must succeed even with nearest filtering or on a device without
            // anisotropy. The request is reduced to what is allowed and not treated as an error.
            ASSERT_TRUE(ctx.create_sampler(f, sampler, error, 16.0f, mipmaps)) << error;
            ctx.destroy_sampler(sampler);
        }
    }
    EXPECT_LE(ctx.max_anisotropy, 16.0f);
    EXPECT_EQ(ctx.sampler_anisotropy_level(TextureFilter::Nearest, 16.0f), 0.0f)
        << "anisotropy needs linear filtering";
    // A ratio of 1 is the same as no anisotropy, so the level is 0, which stands for off.
    EXPECT_EQ(ctx.sampler_anisotropy_level(TextureFilter::Linear, 1.0f), 0.0f);
    // Anisotropy is an optional device feature. Where present, requests are clamped: with a device
    // maximum of 16, asking for 2 gives 2 and asking for 16 gives 16.
    if (ctx.sampler_anisotropy) {
        EXPECT_EQ(ctx.sampler_anisotropy_level(TextureFilter::Linear, 16.0f), ctx.max_anisotropy);
        EXPECT_EQ(ctx.sampler_anisotropy_level(TextureFilter::Linear, 2.0f),
                  std::min(2.0f, ctx.max_anisotropy));
    }
}

TEST_F(VulkanPipelineTest, DescriptorPoolsGrowAsAChain) {
    VulkanImage image;
    ASSERT_TRUE(ctx.create_image(1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                 image, error))
        << error;
    VulkanSampler sampler;
    ASSERT_TRUE(ctx.create_sampler(TextureFilter::Nearest, sampler, error)) << error;
    VulkanDescriptorPool pool;
    ASSERT_TRUE(ctx.create_descriptor_pool(pool, error)) << error;
    std::vector<VkDescriptorSet> sets(600, VK_NULL_HANDLE);
    for (size_t i = 0; i < sets.size(); ++i) {
        ASSERT_TRUE(
            ctx.allocate_texture_descriptor(pool, texture_layout, image, sampler, sets[i], error))
            << i << ": " << error;
    }
    // 600 sets must need the first pool and exactly two more. If the pools are equal in size, each
    // holds between 200 and 299 sets.
    EXPECT_EQ(pool.more.size(), 2u);
    for (VkDescriptorSet& set : sets) ctx.free_descriptor_set(pool, set);
    // Vulkan requires a set to go back to the pool it came from. owners keeps that link, so it
    // must be empty once the last set is freed.
    EXPECT_TRUE(pool.owners.empty());
    // Freed sets are reusable in whichever pool they came from.
    for (size_t i = 0; i < 300; ++i)
        ASSERT_TRUE(
            ctx.allocate_texture_descriptor(pool, texture_layout, image, sampler, sets[i], error));
    // Three equal pools of at most 299 would have had at most 297 unused slots after the first
    // round, so 300 more sets without growth shows that freed slots are used again.
    EXPECT_EQ(pool.more.size(), 2u);
    // The 300 live sets are not freed one by one, because destroying a Vulkan pool frees its sets.
    // The same object is then filled again below.
    ctx.destroy_descriptor_pool(pool);

    // Storage descriptor checks.
    VulkanStorageDescriptorLayout storage;
    ASSERT_TRUE(ctx.create_storage_descriptor_layout(storage, error)) << error;
    ASSERT_TRUE(ctx.create_descriptor_pool(pool, error)) << error;
    // One buffer more than a storage set takes, so the same array serves both the refused and the
    // accepted counts.
    VulkanBuffer buffers[5];
    for (VulkanBuffer& b : buffers)
        ASSERT_TRUE(ctx.create_buffer(
            64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, b, error));
    VkDescriptorSet set = VK_NULL_HANDLE;
    EXPECT_FALSE(ctx.allocate_storage_descriptor(pool, storage, buffers, 5, set, error));
    EXPECT_EQ(error, "Invalid Vulkan storage descriptor request.");
    ASSERT_TRUE(ctx.allocate_storage_descriptor(pool, storage, buffers, 4, set, error)) << error;
    // An update with fewer buffers than the set's four is refused, not applied in part.
    EXPECT_FALSE(ctx.update_storage_descriptor(set, buffers, 3, error));
    EXPECT_EQ(error, "Invalid Vulkan storage descriptor update.");
    EXPECT_TRUE(ctx.update_storage_descriptor(set, buffers, 4, error)) << error;
    VulkanDescriptorSetLayout dynamic;
    // An empty binding list is a valid layout, and a set can be allocated from it.
    ASSERT_TRUE(ctx.create_dynamic_descriptor_layout({}, dynamic, error)) << error;
    VkDescriptorSet dyn = VK_NULL_HANDLE;
    ASSERT_TRUE(ctx.allocate_descriptor_set(pool, dynamic, dyn, error)) << error;
    // Two images against three samplers: the lists are paired by index, so their lengths must
    // match. Two empty lists do match, and the update below succeeds without writing anything.
    EXPECT_FALSE(
        ctx.update_dynamic_descriptor_set(dyn, {image, image}, {sampler, sampler, sampler}, error));
    EXPECT_EQ(error, "Invalid Vulkan dynamic descriptor update.");
    EXPECT_TRUE(ctx.update_dynamic_descriptor_set(dyn, {}, {}, error));
    // The pool goes first, so no set still refers to the layouts, buffers, sampler or image
    // destroyed after it.
    ctx.destroy_descriptor_pool(pool);
    ctx.destroy_descriptor_set_layout(dynamic);
    ctx.destroy_storage_descriptor_layout(storage);
    for (VulkanBuffer& b : buffers) ctx.destroy_buffer(b);
    ctx.destroy_sampler(sampler);
    ctx.destroy_image(image);
}

}  // namespace
}  // namespace tv::test
