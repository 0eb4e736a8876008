// differential_fx.cpp: the generated kinds of user programs and effects (user shaders, compute
// with loose uniforms and images, meshes updated within a frame, bloom and the fade), their
// replay and their text.
//
// The rasterisation rules of the 2D kind hold here too: quads sit on whole pixels and are drawn
// unscaled or doubled, so every pixel samples inside one texel, and every texture coordinate
// offset is a whole number of texels.
#include "differential/differential_calls.h"
#include "support/shader_texts.h"

#include <torvak.h>

#include <glm/gtc/matrix_transform.hpp>

#include <map>
#include <memory>
#include <sstream>

namespace tv::differential {

namespace {

// Base of the replay streams in this file: set-up texels, uniform values and uploaded words all
// come from an Rng of some seed with this base. Changing it changes the pictures of the seeded
// programs, though not the calls the generators choose.
constexpr uint64_t fx_base = 0x5eed0fa11ull;

// With min_alpha 0, about 40 colours in 100 are opaque and the rest take an alpha from 0 to 254.
// With min_alpha 255 the percentage plays no part.
void random_colour(Rng& rng, Call& c, int min_alpha) { random_colour_fx(rng, c, min_alpha, 40); }

// ---- the calls ----

enum OpS { ShaderQuad, TargetSprite, PlainRect, ShaderBlend, ops_count };
// generate_kernel draws an op evenly from 0 to opk_count - 1, and describe_fx indexes its table of
// names with it, so a new op needs its name at the same position there.
enum OpK { KUpload, KPaint, KGather, KScale, opk_count };
enum OpU { UDraw, UUpdate, UDrawInstances, UUpdateInstances, opu_count };
// The first three draw into replay_bloom's source target, the last two into its canvas.
enum OpB { BRect, BCircle, BSprite, BBloom, BFade, opb_count };

// image_side has to stay a multiple of 8, since the image kernels are dispatched as image_side / 8
// groups a side, and has to match the 32u row length written in their source. tex_side is a power
// of two, so a whole number of texels divided by it is exact in a float.
constexpr int canvas_w = 96, canvas_h = 64, tex_side = 16, image_side = 32;

// The parameters of each kind's calls, one layout per kind.

// Shader2D: the user shader's samplers and how they mix, where the quad goes and at what scale,
// the texture drawn (bitmap 0, 1 or the target), the uniforms' seed, the mode uniform and the
// blend mode (alpha or additive); PlainRect's far corner takes the scale's and texture's place.
template <class I> struct ShaderCall {
    I &samplers, &mixing, &x, &y, &scale, &texture, &seed, &mode, &blend;
    I &x2, &y2;
};
// The initialisers go by position, so their order must follow the fields of ShaderCall. a[4] and
// a[5] each appear twice: as scale and texture for a quad, as x2 and y2 for a rectangle. Only the
// pair that fits the op may be read.
template <class C> ShaderCall<ParamOf<C>> shader_call(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5], c.a[6], c.a[7], c.a[8], c.a[4], c.a[5]};
}

// Kernel: the buffer, the uAdd, uScale (in quarters) and uShift uniforms, whether the loose
// uniforms' layout is given, and the data's seed (an upload's offset and count are uAdd's and
// the seed's).
template <class I> struct KernelCall { I &buffer, &add, &scale, &shift, &layout, &data_seed; };
template <class C> KernelCall<ParamOf<C>> kernel_call(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5]};
}

// Update3D: the mesh, x and z in tenths, the vertices' or instances' seed, how many instances,
// lit or not and the height in thousandths.
template <class I> struct UpdateCall { I &mesh, &x, &z, &seed, &instances, &lit, &height; };
template <class C> UpdateCall<ParamOf<C>> update_call(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5], c.a[6]};
}

// BloomFade: the rectangle, the bloom's threshold %, intensity in fiftieths, radius in 25ths and
// downsample, and the circle's radius; BSprite's texture (1 to 3) takes the downsample's place.
template <class I> struct BloomCall {
    I &x1, &y1, &x2, &y2, &threshold, &intensity, &radius, &downsample, &circle_radius;
    I& texture;
};
// a[7] is bound twice, as downsample and as texture. Both run from 1 to 3, so the one value
// generate_bloom draws serves either op.
template <class C> BloomCall<ParamOf<C>> bloom_call(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5], c.a[6], c.a[7], c.a[8], c.a[7]};
}

// Writes 2 to 10 calls. Each call draws values for the fields of a quad whatever its op turns out
// to be, and the op alone decides which of them the replay reads.
void generate_shader(Rng& rng, Program& p) {
    const int count = rng.range(2, 10);
    for (int i = 0; i < count; ++i) {
        Call c;
        const auto sh = shader_call(c);
        const int pick = rng.range(0, 17);
        // Of 18 equal picks, 10 give a user shader quad, 3 the target as a sprite, 3 a rectangle
        // and 2 a change of blend mode.
        c.op = pick < 10   ? ShaderQuad
               : pick < 13 ? TargetSprite
               : pick < 16 ? PlainRect
                           : ShaderBlend;
        sh.samplers = rng.range(1, 3);
        sh.mixing = rng.range(0, 2);
        // Positions reach past the canvas on purpose: at x = -8 half of an unscaled 16-pixel quad
        // is cut off on the left, and at x = 88 only its first 8 columns show.
        sh.x = rng.range(-8, canvas_w - 8);
        sh.y = rng.range(-8, canvas_h - 8);
        sh.scale = rng.range(1, 2);
        sh.texture = rng.range(0, 2);
        sh.seed = rng.range(0, 1 << 20);
        sh.mode = rng.range(0, 2);
        sh.blend = rng.range(0, 1);
        // The last quad lies inside the canvas, so the picture is never one colour.
        if (i == count - 1) {
            c.op = ShaderQuad;
            // Room is left for the doubled quad: x is at most 96 - 32 = 64, and 64 + 2 * 16 = 96
            // just touches the right edge. In the same way y is at most 32.
            sh.x = rng.range(0, canvas_w - 2 * tex_side);
            sh.y = rng.range(0, canvas_h - 2 * tex_side);
        }
        // This has to follow the writes to scale and texture, whose slots x2 and y2 share; done
        // earlier, the corner would be overwritten. The op is settled by now, so the forced last
        // quad keeps its scale and texture.
        if (c.op == PlainRect) {
            sh.x2 = sh.x + rng.range(1, 40);
            sh.y2 = sh.y + rng.range(1, 30);
        }
        random_colour(rng, c, 0);
        p.calls.push_back(c);
    }
}

// Draws the same six values for every call, uploads included. The data seed belongs to the call,
// so an upload writes the same words when other calls are taken out of the program.
void generate_kernel(Rng& rng, Program& p) {
    const int count = rng.range(2, 10);
    for (int i = 0; i < count; ++i) {
        Call c;
        const auto kn = kernel_call(c);
        c.op = rng.range(0, opk_count - 1);
        kn.buffer = rng.range(0, 2);
        kn.add = rng.range(0, 1 << 20);
        kn.scale = rng.range(0, 8);
        // Stays below 32, because GLSL leaves a shift of a 32-bit value by 32 or more undefined.
        kn.shift = rng.range(0, 24);
        kn.layout = rng.range(0, 1);
        kn.data_seed = rng.range(0, 1 << 20);
        p.calls.push_back(c);
    }
}

// Mixes draws with updates of the two patches and of the instance buffer, at odds of 4 in 10 for a
// mesh draw and 2 in 10 for each of the others.
void generate_update(Rng& rng, Program& p) {
    const int count = rng.range(2, 12);
    bool drawn[2] = {false, false};
    for (int i = 0; i < count; ++i) {
        Call c;
        const auto up = update_call(c);
        const int pick = rng.range(0, 9);
        c.op = pick < 4 ? UDraw : pick < 6 ? UUpdate : pick < 8 ? UDrawInstances : UUpdateInstances;
        up.mesh = rng.range(0, 1);
        // Every program draws at least once, so the picture is never one colour.
        if (i == count - 1 && !drawn[0] && !drawn[1]) c.op = UDraw;
        // The last call is turned into a draw only when neither patch has been drawn before it; an
        // instanced draw counts as well as a plain one.
        if (c.op == UDraw || c.op == UDrawInstances) drawn[up.mesh] = true;
        up.x = rng.range(-20, 20);
        up.z = rng.range(-20, 10);
        up.seed = rng.range(0, 1 << 20);
        up.instances = rng.range(1, 6);
        up.lit = rng.chance(30) ? 1 : 0;
        up.height = rng.range(0, 2000);
        // Opaque throughout: a minimum alpha of 255 leaves random_colour_fx no other choice.
        random_colour(rng, c, 255);
        p.calls.push_back(c);
    }
}

// Writes 3 to 10 calls, at odds of 3 rectangles, 2 circles, 2 sprites, 3 blooms and 2 fades in 12.
// The shapes only reach the canvas through a bloom, so the last call becomes one when none came
// before it.
void generate_bloom(Rng& rng, Program& p) {
    const int count = rng.range(3, 10);
    bool bloomed = false;
    for (int i = 0; i < count; ++i) {
        Call c;
        const auto bl = bloom_call(c);
        const int pick = rng.range(0, 11);
        c.op = pick < 3    ? BRect
               : pick < 5  ? BCircle
               : pick < 7  ? BSprite
               : pick < 10 ? BBloom
                           : BFade;
        if (i == count - 1 && !bloomed) c.op = BBloom;
        bloomed = bloomed || c.op == BBloom;
        bl.x1 = rng.range(-8, canvas_w - 8);
        bl.y1 = rng.range(-8, canvas_h - 8);
        // The far corner is derived from the near one, so the rectangle is never inverted, though
        // it may run off the canvas: x1 = 80 with a width of 50 ends at 130.
        bl.x2 = bl.x1 + rng.range(1, 50);
        bl.y2 = bl.y1 + rng.range(1, 40);
        bl.threshold = rng.range(0, 100);
        bl.intensity = rng.range(0, 100);
        bl.radius = rng.range(0, 100);
        bl.downsample = rng.range(1, 3);
        bl.circle_radius = rng.range(1, 20);
        random_colour(rng, c, 0);
        p.calls.push_back(c);
    }
}

// ---- user shaders ----

std::string shader_fragment(int samplers, int mixing) {
    // Builds the fragment text for 1 to 3 samplers. mixing only matters from two samplers on, so a
    // single sampler gives the same text for all three values and there are 7 distinct programs in
    // all, not 9.
    std::string s = "#version 430 core\nin vec2 vTexCoord;\nuniform sampler2D uTexture;\n";
    if (samplers > 1) s += "uniform sampler2D uSecond;\n";
    if (samplers > 2) s += "uniform sampler2D uThird;\n";
    // Past the 64 bytes that fit in push constants.
    s += "uniform mat4 uMatrix;\nuniform vec3 uTint;\nuniform vec2 uOffset;\n"
         "uniform float uAmount;\nuniform int uMode;\nout vec4 colour;\n"
         "void main() {\n    vec4 c = texture(uTexture, vTexCoord);\n";
    if (samplers > 1) {
        s += "    vec4 s = texture(uSecond, vTexCoord);\n";
        s += mixing == 0   ? "    c = mix(c, s, 0.5);\n"
             : mixing == 1 ? "    c = c * s;\n"
                           : "    c = vec4(c.rgb * 0.5 + s.rgb * 0.25, max(c.a, s.a));\n";
    }
    // Offsets are whole texels; one past the edge shows that a second texture clamps.
    if (samplers > 2)
        s += "    c.rgb = mix(c.rgb, texture(uThird, vTexCoord + uOffset).rgb, 0.25);\n";
    // The order matters: matrix, tint, mode, then the clamp. The matrix can push a channel outside
    // 0 to 1, and mode 2 inverts that unclamped alpha, so an alpha of 1.25 becomes -0.25 and is
    // cut to 0 only at the end.
    s += "    c = uMatrix * c;\n"
         "    c.rgb = mix(c.rgb, uTint, uAmount);\n"
         "    if (uMode == 1) c = c.gbra;\n"
         "    else if (uMode == 2) c.a = 1.0 - c.a;\n"
         "    colour = clamp(c, 0.0, 1.0);\n}\n";
    return s;
}

// What replay_update and replay_bloom set up once and use again for later programs. Each ready
// flag says that its part may be used; release_fx destroys the objects and lowers both flags.
struct FxShared {
    Surface3D* surface = nullptr;
    Mesh* meshes[2] = {nullptr, nullptr};
    InstanceBuffer* instances = nullptr;
    Bitmap* canvas = nullptr;
    Bloom bloom;
    bool ready_3d = false, ready_bloom = false;
};

// A function-local static, so it is constructed at the first call rather than at program start.
FxShared& fx() {
    static FxShared s;
    return s;
}

// The fragment text itself is the key, so quads with the same samplers and mixing share one built
// program, across replays too. Their uniforms are therefore set afresh for each quad.
const Shader* program_of(const std::string& fragment, std::string& error) {
    return kept_program(
        fragment,
        [&](Shader& shader) { return shader.load(tv::test::portable_vertex_shader, fragment); },
        "user shader", error);
}

// Two bitmaps and a render target of random texels, some translucent; the target is last.
bool make_textures(Rng& setup, Owned& owned, Bitmap* tex[3], std::string& error) {
    // The texels come from the caller's set-up stream, which the caller goes on drawing from
    // afterwards. An extra draw in here would change the canvas colours as well as the textures.
    for (int k = 0; k < 2; ++k) {
        tex[k] = owned.keep(create_bitmap(tex_side, tex_side));
        if (!tex[k]) {
            error = "create_bitmap: " + last_error();
            return false;
        }
        for (int y = 0; y < tex_side; ++y)
            for (int x = 0; x < tex_side; ++x) {
                const int pick = setup.range(0, 9);
                // Of ten picks, six give an opaque texel, two a fully clear one and two an alpha
                // between 1 and 254.
                const int a = pick < 6 ? 255 : pick < 8 ? 0 : setup.range(1, 254);
                putpixel(tex[k], x, y,
                         Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                                uint8_t(setup.range(0, 255)), uint8_t(a)));
            }
    }
    tex[2] = owned.keep(create_render_target(tex_side, tex_side));
    if (!tex[2] || !begin_render_target(tex[2])) {
        error = "render target: " + last_error();
        return false;
    }
    clear_render_target(Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                               uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255))));
    for (int k = 0; k < 4; ++k) {
        const int x = setup.range(0, tex_side - 1), y = setup.range(0, tex_side - 1);
        // Between begin_render_target and end_render_target, screen stands for the bound target,
        // so these rectangles land in tex[2]. They may run past its edge: x = 15 with a width of 8
        // ends at 23.
        rectfill(screen, float(x), float(y), float(x + setup.range(1, 8)),
                 float(y + setup.range(1, 8)),
                 Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                        uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255))));
    }
    end_render_target();
    return true;
}

// Makes the textures, then runs the calls in order inside one pass on the canvas and reads the
// canvas back once that pass is closed. The bitmaps belong to owned, so they are destroyed on the
// error returns too.
bool replay_shader(const Program& p, test::Image& picture, std::string& error) {
    Rng setup(p.seed, fx_base);
    Owned owned;
    Bitmap* tex[3];
    if (!make_textures(setup, owned, tex, error)) return false;
    Bitmap* canvas = owned.keep(create_render_target(canvas_w, canvas_h));
    if (!canvas || !begin_render_target(canvas)) {
        error = "canvas: " + last_error();
        return false;
    }
    // ShaderBlend calls change this mode for the calls after them, so each program has to start
    // from a known one.
    set_blend_mode(BlendMode::Alpha);
    // A translucent target: how user programs composite alpha shows.
    clear_render_target(Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                               uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255))));
    for (const Call& c : p.calls) {
        const auto sh = shader_call(c);
        switch (c.op) {
        case ShaderQuad: {
            const Shader* shader = program_of(shader_fragment(sh.samplers, sh.mixing), error);
            if (!shader) {
                // The canvas is bound at this point; returning without closing its pass would
                // leave it bound for whatever draws next.
                end_render_target();
                return false;
            }
            // The quad's uniforms come from a stream of its own seed, not from setup, so they stay
            // the same when other calls are removed. The values are taken in a fixed order
            // (matrix, tint, offset, amount), and a draw inserted between them shifts all that
            // follow.
            Rng u(uint64_t(sh.seed), fx_base);
            float m[16];
            // Indices 0, 5, 10 and 15 are the diagonal and get 0.5 to 1; the others get -0.25 to
            // 0.25. Everything is a multiple of an eighth, which a float holds exactly.
            for (int k = 0; k < 16; ++k)
                m[k] = (k % 5 == 0) ? float(u.range(4, 8)) / 8.0f : float(u.range(-2, 2)) / 8.0f;
            Bitmap* drawn = tex[sh.texture];
            bool ok = shader->set_texture("uTexture", 0, drawn);
            // The further samplers take the next textures in turn, so no quad samples one texture
            // twice: for texture 2 the second is bitmap 0 and the third is bitmap 1.
            if (sh.samplers > 1)
                ok = ok && shader->set_texture("uSecond", 1, tex[(sh.texture + 1) % 3]);
            if (sh.samplers > 2)
                ok = ok && shader->set_texture("uThird", 2, tex[(sh.texture + 2) % 3]);
            // A uniform the compiler dropped (uOffset without a third sampler) is refused on
            // some backends: the setters' results are not the test.
            const float tint[3] = {float(u.range(0, 8)) / 8.0f, float(u.range(0, 8)) / 8.0f,
                                   float(u.range(0, 8)) / 8.0f};
            const float offset[2] = {float(u.range(-2, 2)) / tex_side,
                                     float(u.range(-2, 2)) / tex_side};
            shader->set_uniform_mat4("uMatrix", m);
            shader->set_uniform("uTint", tint[0], tint[1], tint[2]);
            shader->set_uniform("uOffset", offset[0], offset[1]);
            shader->set_uniform("uAmount", float(u.range(0, 4)) / 8.0f);
            shader->set_uniform("uMode", sh.mode);
            const float side = float(tex_side * sh.scale);
            ok = ok && shader->draw_textured_quad(drawn, float(sh.x), float(sh.y), side, side);
            // Setting a texture makes the program current: unbind first, then stop.
            for (int k = 1; k < sh.samplers; ++k) shader->set_texture(uint32_t(k), nullptr);
            shader->stop();
            // Checked only after the textures are unbound and the program stopped, so a failed
            // draw leaves no user program current either.
            if (!ok) {
                error = "user shader draw: " + last_error();
                end_render_target();
                return false;
            }
            break;
        }
        case TargetSprite:
            draw_sprite(tex[2], float(sh.x), float(sh.y));
            break;
        case PlainRect:
            rectfill(screen, float(sh.x), float(sh.y), float(sh.x2), float(sh.y2), colour_of(c));
            break;
        default:
            set_blend_mode(sh.blend ? BlendMode::Additive : BlendMode::Alpha);
            break;
        }
    }
    // A program may end in additive mode. The next replay's make_textures draws its rectangles
    // before that replay sets a mode, so the mode is put back here.
    set_blend_mode(BlendMode::Alpha);
    end_render_target();
    // copy_into reads the bitmap's memory copy, so the canvas has to be acquired first, and that
    // after its pass has ended.
    if (!acquire_bitmap(canvas)) {
        error = "acquire_bitmap: " + last_error();
        return false;
    }
    picture = test::Image(canvas_w, canvas_h);
    copy_into(canvas, picture, 0, 0);
    return true;
}

// ---- compute with loose uniforms and an image ----

std::string kernel_source(int op) {
    // Each text is one kernel over a buffer of words bound at 0. KPaint mixes buffer words into
    // the image, KGather adds image texels to the buffer, and the default, KScale, rewrites the
    // buffer alone.
    std::string s = "#version 430 core\n";
    // These sizes are tied to the dispatch in replay_kernel: 64 is the local size passed to
    // dispatch_compute_for, and 4 x 4 groups of 8 x 8 cover the 32 x 32 image once.
    s += op == KScale ? "layout(local_size_x = 64) in;\n"
                      : "layout(local_size_x = 8, local_size_y = 8) in;\n";
    s += "layout(std430, binding = 0) buffer Data { uint v[]; };\n";
    // At the buffer's binding number, as OpenGL keeps images and buffers apart.
    if (op != KScale) s += "layout(rgba8, binding = 1) uniform image2D uImage;\n";
    s += "uniform int uAdd;\nuniform float uScale;\nuniform int uShift;\n";
    switch (op) {
    case KPaint:
        // rgba8 texels are turned back into whole bytes, added to as integers and wrapped at 256,
        // so 250 + 10 gives 4. A buffer with fewer than the image's 1024 texels is read round
        // again through the modulo.
        s += "void main() {\n"
             "    ivec2 q = ivec2(gl_GlobalInvocationID.xy);\n"
             "    uint i = uint(q.y) * 32u + uint(q.x);\n"
             "    uvec4 old = uvec4(round(imageLoad(uImage, q) * 255.0));\n"
             "    uint w = v[i % uint(v.length())] >> uint(uShift);\n"
             "    uvec4 c = (old + uvec4(w, w >> 8, w >> 16, w >> 24) + uint(uAdd)) & 255u;\n"
             "    imageStore(uImage, q, vec4(c) / 255.0);\n"
             "}\n";
        break;
    case KGather:
        // A short buffer takes only the first texels: with 100 words, rows 0 to 2 and four texels
        // of row 3. The scaled sum is at most 255 * 4 * 2 = 2040 in quarter steps, exact in a
        // float, so the cut to an integer is not a matter of rounding.
        s += "void main() {\n"
             "    ivec2 q = ivec2(gl_GlobalInvocationID.xy);\n"
             "    uint i = uint(q.y) * 32u + uint(q.x);\n"
             "    if (i >= uint(v.length())) return;\n"
             "    uvec4 c = uvec4(round(imageLoad(uImage, q) * 255.0));\n"
             "    v[i] += uint(float(c.r + c.g * 3u) * uScale) + (uint(uAdd) << uint(uShift));\n"
             "}\n";
        break;
    default:
        // Only the low 16 bits go through the float. 65535 times at most 2, in quarters, fits a
        // float's 24-bit significand exactly, whereas a full 32-bit word would be rounded. The
        // bound check is needed because whole groups of 64 run past the end of most buffer sizes.
        s += "void main() {\n"
             "    uint i = gl_GlobalInvocationID.x;\n"
             "    if (i < uint(v.length()))\n"
             "        v[i] = uint(float(v[i] & 0xffffu) * uScale) + uint(uAdd) +\n"
             "               (v[i] >> uint(uShift));\n"
             "}\n";
        break;
    }
    return s;
}

// One program per text and layout, shared by every call and kept across programs: a program
// dispatched twice in a frame with other values, and one kept past another's image.
const Shader* kernel_of(int op, bool layout, std::string& error) {
    const std::string source = kernel_source(op);
    const auto load = [&](Shader& shader) {
        // Name, byte offset and size of each loose uniform, in the order the source declares them;
        // a uniform added to kernel_source needs an entry here too.
        const std::vector<ShaderUniform> uniforms = {
            {"uAdd", 0, 4}, {"uScale", 4, 4}, {"uShift", 8, 4}};
        return layout ? shader.load_compute(source, uniforms, "kernel")
                      : shader.load_compute(source, "kernel");
    };
    // The suffix keeps the two ways of loading one source apart; without it the second to be asked
    // for would be given the first one's program.
    return kept_program(source + (layout ? "layout" : ""), load, "compute shader", error);
}

// Fills three buffers from the set-up stream, runs the calls one after another on them and on one
// shared image, then lays out the buffers' words and the image in a single picture.
bool replay_kernel(const Program& p, test::Image& picture, std::string& error) {
    Rng setup(p.seed, fx_base);
    std::vector<uint32_t> words(3);
    StorageBuffer buffers[3];
    for (int k = 0; k < 3; ++k) {
        // Between 16 and 1200 words, so some buffers are shorter than the image's 1024 texels and
        // some longer, and few are a multiple of the local size.
        words[size_t(k)] = uint32_t(setup.range(16, 1200));
        std::vector<uint32_t> data(words[size_t(k)]);
        for (uint32_t& v : data) v = uint32_t(setup.next());
        if (!buffers[k].create(data.size() * 4) ||
            !buffers[k].upload(data.data(), data.size() * 4)) {
            error = "storage buffer: " + last_error();
            return false;
        }
    }
    Owned owned;
    Bitmap* image = owned.keep(create_video_bitmap(image_side, image_side));
    if (!image) {
        error = "create_video_bitmap: " + last_error();
        return false;
    }
    for (const Call& c : p.calls) {
        const auto kn = kernel_call(c);
        const uint32_t n = words[size_t(kn.buffer)];
        if (c.op == KUpload) {
            // Offset and count are fitted to the buffer, so the upload has at least one word and
            // never passes the end. With n = 100, add = 250 and data_seed = 120 the offset is 50,
            // the count is 1 + 120 % 50 = 21, and the last word written is 70.
            const uint32_t offset = uint32_t(kn.add) % n;
            const uint32_t count = 1 + uint32_t(kn.data_seed) % (n - offset);
            Rng data(uint64_t(kn.data_seed), fx_base);
            std::vector<uint32_t> values(count);
            for (uint32_t& v : values) v = uint32_t(data.next());
            if (!buffers[kn.buffer].upload(values.data(), count * 4u, offset * 4u)) {
                error = "upload: " + last_error();
                return false;
            }
            continue;
        }
        const Shader* shader = kernel_of(c.op, kn.layout != 0, error);
        if (!shader) return false;
        // Not every kernel uses every uniform, and a dropped one is refused on some backends.
        shader->set_uniform("uAdd", kn.add);
        shader->set_uniform("uScale", float(kn.scale) / 4.0f);
        shader->set_uniform("uShift", kn.shift);
        bool ok = buffers[kn.buffer].bind(0);
        if (!ok) {
            error = "bind: " + last_error();
            return false;
        }
        // The KScale source declares no uImage, so there is nothing to attach the image to.
        if (c.op != KScale && !shader->set_storage_texture("uImage", 0, image)) {
            error = "set_storage_texture: " + last_error();
            return false;
        }
        {
            ok = c.op == KScale ? dispatch_compute_for(*shader, n, 1, 1, 64, 1, 1)
                                : shader->dispatch_compute(image_side / 8, image_side / 8, 1);
        }
        if (!ok) {
            error = "dispatch (" + describe_fx(p.kind, c) + "): " + last_error();
            return false;
        }
        // The next call may read what this dispatch wrote, in the buffer or the image, and so may
        // the readback at the end.
        compute_barrier();
    }
    // Each buffer takes its words divided by 64, rounded up, in rows; the image goes below them.
    // Buffers of 100, 64 and 16 words take 2, 1 and 1 rows, which with the image makes 36. Unused
    // places keep the clear colour the picture starts with.
    int rows = image_side;
    for (uint32_t w : words) rows += int(w + 63) / 64;
    picture = test::Image(64, rows, Colour(0, 0, 0, 0));
    int y = 0;
    for (int k = 0; k < 3; ++k) {
        std::vector<uint32_t> out(words[size_t(k)]);
        if (!buffers[k].readback(out.data(), out.size() * 4)) {
            error = "readback: " + last_error();
            return false;
        }
        for (size_t i = 0; i < out.size(); ++i) {
            const uint32_t v = out[i];
            // One byte per channel, the lowest in red: 0x04030201 becomes (1, 2, 3, 4). A
            // difference in any bit of a word therefore shows in the picture.
            picture.set(int(i % 64), y + int(i / 64),
                        Colour(uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)));
        }
        y += int(out.size() + 63) / 64;
    }
    if (!acquire_bitmap(image)) {
        error = "acquire_bitmap: " + last_error();
        return false;
    }
    copy_into(image, picture, 0, y);
    return true;
}

// ---- meshes and instances updated within a frame ----

constexpr int grid = 4;  // quads a side of the updated patch

std::vector<Vertex3D> patch_vertices(uint64_t seed, int mesh) {
    Rng rng(seed, fx_base + uint64_t(mesh));
    std::vector<Vertex3D> v;
    for (int z = 0; z <= grid; ++z)
        for (int x = 0; x <= grid; ++x) {
            Vertex3D p;
            p.position[0] = float(x) / grid - 0.5f;
            p.position[1] = float(rng.range(0, 400)) / 1000.0f;
            p.position[2] = float(z) / grid - 0.5f;
            p.normal[1] = 1.0f;
            for (int k = 0; k < 3; ++k) p.colour[k] = float(rng.range(0, 255)) / 255.0f;
            v.push_back(p);
        }
    return v;
}

std::vector<uint32_t> patch_indices() {
    std::vector<uint32_t> i;
    for (uint32_t z = 0; z < grid; ++z)
        for (uint32_t x = 0; x < grid; ++x) {
            // The corners of one quad, with 5 vertices to a row: for z = 1 and x = 2 they are 7,
            // 8, 12 and 13, giving the triangles 7, 12, 8 and 8, 12, 13. Both wind the same way.
            // The vertex updates leave these indices alone, so the vertex count must not change.
            const uint32_t a = z * (grid + 1) + x, b = a + 1, c = a + grid + 1, d = c + 1;
            i.insert(i.end(), {a, c, b, b, c, d});
        }
    return i;
}

// Places the instances from -2.5 to 2.5 across, up to 1.5 high and from -2.5 to 1 in depth.
std::vector<InstanceData3D> update_instances(uint64_t seed, int count) {
    Rng rng(seed, fx_base);
    std::vector<InstanceData3D> list(static_cast<size_t>(count));
    random_instances(rng, list, -25, 25, 1500, -25, 10);
    return list;
}

// Builds the surface, patches and instance buffer on the first use. The flag goes up only after
// all four have been checked, so later replays can use them without testing again.
bool prepare_update(std::string& error) {
    FxShared& s = fx();
    if (s.ready_3d) return true;
    s.surface = create_surface_3d(canvas_w, canvas_h, 1);
    for (int k = 0; k < 2; ++k) s.meshes[k] = create_mesh(patch_vertices(0, k), patch_indices());
    s.instances = create_instance_buffer(8);
    if (!s.surface || !s.meshes[0] || !s.meshes[1] || !s.instances) {
        error = "3D set-up: " + last_error();
        return false;
    }
    s.ready_3d = true;
    return true;
}

bool replay_update(const Program& p, test::Image& picture, std::string& error) {
    if (!prepare_update(error)) return false;
    FxShared& s = fx();
    // Lights, environment, shadow map and render style are set outside the surface and can be left
    // over from another kind's replay, so they are put back before each program.
    set_light_3d(Light3D{});
    set_local_lights_3d({});
    clear_environment_3d();
    set_shadow_map_3d(nullptr, 0.0f);
    set_render_style_3d(RenderStyle3D::Shaded);
    // Every program starts from the same vertices and instances, set before its frame.
    for (int k = 0; k < 2; ++k) update_mesh_vertices(s.meshes[k], patch_vertices(0, k));
    update_instance_buffer(s.instances, update_instances(0, 8));
    Camera camera;
    camera.position = glm::vec3(0.0f, 3.0f, 4.0f);
    if (!begin_surface_3d(s.surface, camera)) {
        error = "begin_surface_3d: " + last_error();
        return false;
    }
    clear_surface_3d(Colour(20, 24, 40));
    int live = 8;
    // Draws and updates run in program order within the one frame. The same patch can be drawn,
    // given new vertices and drawn again, so the picture depends on which vertices each draw used.
    for (const Call& c : p.calls) {
        const auto up = update_call(c);
        Material m;
        m.colour = colour_of(c);
        m.lit = up.lit != 0;
        m.cull = 0;
        switch (c.op) {
        case UDraw: {
            // Heights in thousandths keep two patches from fighting over depth.
            const glm::mat4 model = glm::scale(
                glm::translate(glm::mat4(1.0f),
                               glm::vec3(up.x / 10.0f, up.height / 1000.0f, up.z / 10.0f)),
                glm::vec3(1.5f));
            // The matrix scales first and then moves: a patch at x = 20 is 1.5 wide around 2.0, so
            // it covers 1.25 to 2.75.
            draw_mesh(s.meshes[up.mesh], model, m);
            break;
        }
        case UUpdate:
            update_mesh_vertices(s.meshes[up.mesh], patch_vertices(uint64_t(up.seed), up.mesh));
            break;
        case UDrawInstances:
            // The places come from the instance buffer as last updated; the call's own x, z and
            // height are not used.
            draw_mesh_instanced(s.meshes[up.mesh], s.instances, m);
            break;
        default:
            live = up.instances;
            update_instance_buffer(s.instances, update_instances(uint64_t(up.seed), live));
            break;
        }
    }
    // The surface's bitmap is fetched and read back only after the frame has ended.
    end_surface_3d();
    Bitmap* frame = surface_3d_bitmap(s.surface);
    if (!frame || !acquire_bitmap(frame)) {
        error = "acquire_bitmap: " + last_error();
        return false;
    }
    picture = test::Image(canvas_w, canvas_h);
    copy_into(frame, picture, 0, 0);
    (void)live;
    return true;
}

// ---- bloom and the fade over translucent targets ----

bool replay_bloom(const Program& p, test::Image& picture, std::string& error) {
    // Shapes and sprites collect in source, while bloom reads source and draws into canvas, where
    // the fades go too. Both targets are read back, so a difference can be placed before or after
    // the effects.
    FxShared& s = fx();
    if (!s.ready_bloom) {
        if (!s.bloom.initialise()) {
            error = "bloom: " + s.bloom.error();
            return false;
        }
        s.ready_bloom = true;
    }
    Rng setup(p.seed, fx_base);
    Owned owned;
    Bitmap* tex[3];
    if (!make_textures(setup, owned, tex, error)) return false;
    Bitmap* source = owned.keep(create_render_target(canvas_w, canvas_h));
    Bitmap* canvas = owned.keep(create_render_target(canvas_w, canvas_h));
    if (!source || !canvas) {
        error = "render target: " + last_error();
        return false;
    }
    // Both translucent.
    for (Bitmap* b : {source, canvas}) {
        if (!begin_render_target(b)) {
            error = "begin_render_target: " + last_error();
            return false;
        }
        // The alpha stops at 254, so neither target starts out opaque.
        clear_render_target(Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                                   uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 254))));
        end_render_target();
    }
    set_blend_mode(BlendMode::Alpha);
    for (const Call& c : p.calls) {
        const auto bl = bloom_call(c);
        // Each call opens and closes its own pass on the target it needs. That way source is not
        // the bound target while the bloom samples it, and shapes drawn after a bloom only show in
        // a later one.
        Bitmap* into = (c.op == BBloom || c.op == BFade) ? canvas : source;
        if (!begin_render_target(into)) {
            error = "begin_render_target: " + last_error();
            return false;
        }
        switch (c.op) {
        case BRect:
            rectfill(screen, float(bl.x1), float(bl.y1), float(bl.x2), float(bl.y2), colour_of(c));
            break;
        case BCircle:
            circlefill(screen, float(bl.x1), float(bl.y1), float(bl.circle_radius), colour_of(c));
            break;
        case BSprite:
            // The generated value is 1 to 3, so the index is 0 to 2: the two bitmaps, then the
            // small target.
            draw_sprite(tex[bl.texture - 1], float(bl.x1), float(bl.y1));
            break;
        case BBloom:
            // The whole-number parameters become a threshold of 0 to 1, an intensity of 0 to 2 and
            // a radius of 0 to 4. All are set before every apply, as the bloom object is shared
            // and would otherwise keep the last call's values.
            s.bloom.set_threshold(float(bl.threshold) / 100.0f);
            s.bloom.set_intensity(float(bl.intensity) / 50.0f);
            s.bloom.set_radius(float(bl.radius) / 25.0f);
            s.bloom.set_downsample(bl.downsample);
            s.bloom.apply(source, 0, 0, canvas_w, canvas_h);
            break;
        default: {
            ScreenFade fade;
            fade.set_colour(colour_of(c));
            fade.apply();
            break;
        }
        }
        end_render_target();
    }
    picture = test::Image(canvas_w, 2 * canvas_h);
    // Canvas fills the upper half of the picture, rows 0 to 63, and source the lower half, rows 64
    // to 127.
    for (int k = 0; k < 2; ++k) {
        Bitmap* b = k ? source : canvas;
        if (!acquire_bitmap(b)) {
            error = "acquire_bitmap: " + last_error();
            return false;
        }
        copy_into(b, picture, 0, k * canvas_h);
    }
    return true;
}

}  // namespace

void random_colour_fx(Rng& rng, Call& c, int min_alpha, int opaque_percent) {
    c.c[0] = uint8_t(rng.range(0, 255));
    c.c[1] = uint8_t(rng.range(0, 255));
    c.c[2] = uint8_t(rng.range(0, 255));
    // The test for 255 comes first for a reason: range(255, 254) would have a span of 0 and divide
    // by it. It also stops before chance, so such a colour takes three values from the stream,
    // where others take four or five.
    c.c[3] =
        uint8_t(min_alpha >= 255 || rng.chance(opaque_percent) ? 255 : rng.range(min_alpha, 254));
}

void generate_fx(Rng& rng, Program& p) {
    switch (p.kind) {
    case Kind::Shader2D:
        generate_shader(rng, p);
        break;
    case Kind::Kernel:
        generate_kernel(rng, p);
        break;
    case Kind::Update3D:
        generate_update(rng, p);
        break;
    // The default stands for the bloom kind here, in replay_fx and in describe_fx, so a kind added
    // to this file without its own case in all three would be handled as bloom.
    default:
        generate_bloom(rng, p);
        break;
    }
}

bool replay_fx(const Program& p, test::Image& picture, std::string& error) {
    switch (p.kind) {
    case Kind::Shader2D:
        return replay_shader(p, picture, error);
    case Kind::Kernel:
        return replay_kernel(p, picture, error);
    case Kind::Update3D:
        return replay_update(p, picture, error);
    default:
        return replay_bloom(p, picture, error);
    }
}

void release_fx() {
    FxShared& s = fx();
    s.bloom.shutdown();
    destroy_instance_buffer(s.instances);
    for (Mesh*& m : s.meshes) destroy_mesh(m);
    destroy_surface_3d(s.surface);
    // With the flags down, prepare_update and replay_bloom set everything up again on their next
    // use instead of touching destroyed objects.
    s.ready_3d = s.ready_bloom = false;
    s.surface = nullptr;
    s.instances = nullptr;
    s.meshes[0] = s.meshes[1] = nullptr;
}

std::string describe_fx(Kind kind, const Call& c) {
    std::ostringstream o;
    const std::string col = "Colour(" + std::to_string(c.c[0]) + ", " + std::to_string(c.c[1]) +
                            ", " + std::to_string(c.c[2]) + ", " + std::to_string(c.c[3]) + ")";
    // In the order make_textures fills its array, so a texture number names the right entry.
    static const char* textures[] = {"bitmap 0", "bitmap 1", "target"};
    // All four views are laid over the same a[], whatever the kind. That only binds references;
    // the values mean something solely through the view of the call's own kind, and through the
    // fields its op uses.
    const auto sh = shader_call(c);
    const auto kn = kernel_call(c);
    const auto up = update_call(c);
    const auto bl = bloom_call(c);
    switch (kind) {
    case Kind::Shader2D:
        if (c.op == ShaderQuad)
            o << "user shader of " << sh.samplers << " samplers, mixing " << sh.mixing << ", mode "
              << sh.mode << ", uniforms of seed " << sh.seed << ": draw_textured_quad("
              << textures[sh.texture] << ", " << sh.x << ", " << sh.y << ", x" << sh.scale << ")";
        else if (c.op == TargetSprite)
            o << "draw_sprite(target, " << sh.x << ", " << sh.y << ")";
        else if (c.op == PlainRect)
            o << "rectfill(screen, " << sh.x << ", " << sh.y << ", " << sh.x2 << ", " << sh.y2
              << ", " << col << ")";
        else
            o << "set_blend_mode(" << (sh.blend ? "Add" : "Alpha") << ")";
        break;
    case Kind::Kernel: {
        static const char* ops[] = {"upload", "paint the image", "gather the image", "scale"};
        o << ops[c.op] << " buffer " << kn.buffer;
        // An upload prints its raw offset value. The replay reduces it to the buffer's length,
        // which depends on the program's seed and is not known from the call.
        if (c.op == KUpload)
            o << " at " << kn.add << " data seed " << kn.data_seed;
        else
            o << " uAdd " << kn.add << " uScale " << kn.scale << "/4 uShift " << kn.shift
              << (kn.layout ? " (layout given)" : "");
        break;
    }
    case Kind::Update3D:
        if (c.op == UDraw)
            o << "draw_mesh(patch " << up.mesh << ") at (" << up.x << "/10, " << up.height
              << "/1000, " << up.z << "/10) " << col << (up.lit ? " lit" : "");
        else if (c.op == UUpdate)
            o << "update_mesh_vertices(patch " << up.mesh << ", seed " << up.seed << ")";
        else if (c.op == UDrawInstances)
            o << "draw_mesh_instanced(patch " << up.mesh << ", buffer) " << col
              << (up.lit ? " lit" : "");
        else
            o << "update_instance_buffer(" << up.instances << " instances of seed " << up.seed
              << ")";
        break;
    default:
        if (c.op == BRect)
            o << "rectfill(source, " << bl.x1 << ", " << bl.y1 << ", " << bl.x2 << ", " << bl.y2
              << ", " << col << ")";
        else if (c.op == BCircle)
            o << "circlefill(source, " << bl.x1 << ", " << bl.y1 << ", " << bl.circle_radius << ", "
              << col << ")";
        else if (c.op == BSprite)
            o << "draw_sprite(" << textures[bl.texture - 1] << " into source, " << bl.x1 << ", "
              << bl.y1 << ")";
        else if (c.op == BBloom)
            o << "bloom source into canvas: threshold " << bl.threshold << "% intensity "
              << bl.intensity << "/50 radius " << bl.radius << "/25 downsample " << bl.downsample;
        else
            o << "ScreenFade " << col << " over canvas";
        break;
    }
    return o.str();
}

}  // namespace tv::differential
