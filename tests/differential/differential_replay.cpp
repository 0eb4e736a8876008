// differential_replay.cpp: the generated programs replayed through the public interface on the
// open display, each into one picture.
#include "differential/differential_calls.h"
#include "support/shader_texts.h"

#include <torvak.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

namespace tv::differential {

// ---- what the replays share ----

Owned::~Owned() {
    // Runs on the early error returns of a replay as well, so a failed set-up still frees the
    // bitmaps created before the failure.
    for (Bitmap* b : bitmaps) destroy_bitmap(b);
}

// Returns its argument, so a create call can be wrapped directly and checked afterwards. A null is
// passed through unrecorded, which keeps the list free of nulls for the destructor.
Bitmap* Owned::keep(Bitmap* b) {
    if (b) bitmaps.push_back(b);
    return b;
}

// The entry leaves the list before the bitmap is destroyed; left in, it would be destroyed a
// second time by the destructor.
void Owned::drop(Bitmap* b) {
    bitmaps.erase(std::remove(bitmaps.begin(), bitmaps.end(), b), bitmaps.end());
    destroy_bitmap(b);
}

Colour colour_of(const Call& c) { return Colour(c.c[0], c.c[1], c.c[2], c.c[3]); }

// Copies RGBA bytes with the bitmap's corner at (x0, y0), which must not be negative, since just
// the right and bottom edges are clipped. A null bitmap, or one whose memory copy is not w * h * 4
// bytes, copies nothing and reports nothing: the picture keeps its background there. The replays
// therefore call acquire_bitmap on canvases and targets first.
void copy_into(const Bitmap* b, test::Image& picture, int x0, int y0) {
    if (!b || b->pixels.size() != size_t(b->w) * size_t(b->h) * 4) return;
    for (int y = 0; y < b->h; ++y)
        for (int x = 0; x < b->w; ++x) {
            // Four bytes to a pixel, rows without padding: in a bitmap 128 wide, pixel (3, 2)
            // starts at byte (2 * 128 + 3) * 4 = 1036.
            const uint8_t* p = b->pixels.data() + (size_t(y) * size_t(b->w) + size_t(x)) * 4;
            if (x0 + x < picture.width && y0 + y < picture.height)
                picture.set(x0 + x, y0 + y, Colour(p[0], p[1], p[2], p[3]));
        }
}

// Contents come from the setup generator alone, so two replays of one program start from equal
// bitmaps. The sequence of draws is part of the result: an added or moved draw changes the pixels
// that follow it. The bitmaps belong to owned, also when this returns false.
bool make_2d_sources(Rng& setup, Owned& owned, bool memory_program, Bitmap* sprites[2],
                     Colour& base, Bitmap* targets[2], std::string& error) {
    for (int k = 0; k < 2; ++k) {
        sprites[k] = owned.keep(create_bitmap(sprite_w[k], sprite_h[k]));
        if (!sprites[k]) {
            error = "create_bitmap: " + last_error();
            return false;
        }
        for (int y = 0; y < sprite_h[k]; ++y)
            for (int x = 0; x < sprite_w[k]; ++x) {
                // Picks 0 to 5 make the texel opaque and 6 and 7 clear; 8 and 9 give a partial
                // alpha from 1 to 254, or opaque in a memory program. About a fifth of an ordinary
                // program's texels therefore test partial blending.
                const int pick = setup.range(0, 9);
                // A memory program's second bitmap is opaque, its first opaque or clear.
                int a = pick < 6 ? 255 : pick < 8 ? 0 : memory_program ? 255 : setup.range(1, 254);
                if (memory_program && k == 1) a = 255;
                putpixel(sprites[k], x, y,
                         Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                                uint8_t(setup.range(0, 255)), uint8_t(a)));
            }
    }
    base = Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                  uint8_t(setup.range(0, 255)), 255);
    // A memory program gets no targets: the pointers stay as the caller set them, null in
    // replay_2d, which skips such a program's Bind calls.
    if (!memory_program) {
        for (int k = 0; k < 2; ++k) {
            targets[k] = owned.keep(create_render_target(target_w[k], target_h[k]));
            if (!targets[k] || !begin_render_target(targets[k])) {
                error = "render target: " + last_error();
                return false;
            }
            // About half the targets start opaque and the rest at a random alpha, so drawing into
            // them also exercises the destination's alpha.
            clear_render_target(Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                                       uint8_t(setup.range(0, 255)),
                                       uint8_t(setup.range(0, 1) ? 255 : setup.range(0, 255))));
            end_render_target();
        }
    }
    return true;
}

// Performs one call for both the 2D and the screen replay. The blend argument is the caller's
// record of the current mode: Blend writes it and thin lines read it, so it must stay in step with
// set_blend_mode. An entry of sources is null while that target is the one drawn into. Bind is
// left to the callers and falls through to the default.
void draw_2d(const Call& c, Bitmap* dst, Bitmap* const* sources, BlendMode& blend, TTF_Font* font) {
    const Colour col = colour_of(c);
    switch (c.op) {
    case Clear:
        clear_to_colour(dst, col);
        break;
    case Rect: {
        const auto r = shape_2d(c);
        rectfill(dst, float(r.x1), float(r.y1), float(r.x2), float(r.y2), col);
        break;
    }
    case Outline:
    case Line: {
        const auto l = shape_2d(c);
        // Thin ones under alpha blending: see the generator.
        const bool thin = l.thickness == 1 && blend != BlendMode::Alpha;
        // The record in blend is left alone during the switch, because it supplies the mode
        // restored after the drawing. Without the restore, later calls would run under alpha
        // blending while blend still named another mode.
        if (thin) set_blend_mode(BlendMode::Alpha);
        if (c.op == Line)
            line(dst, float(l.x1), float(l.y1), float(l.x2), float(l.y2), col, float(l.thickness));
        else
            rect(dst, float(l.x1), float(l.y1), float(l.x2), float(l.y2), col, float(l.thickness));
        if (thin) set_blend_mode(blend);
        break;
    }
    case Tri: {
        // Corners are stored in sixteenths of a pixel, so 24 means 1.5. Dividing by a power of two
        // adds no rounding, and corners stay exactly on the grid the generator chose.
        const int* v = triangle_2d(c).corners;
        trianglefill(dst, v[0] / 16.0f, v[1] / 16.0f, v[2] / 16.0f, v[3] / 16.0f, v[4] / 16.0f,
                     v[5] / 16.0f, col);
        break;
    }
    case Circle: {
        const auto o = circle_2d(c);
        circlefill(dst, float(o.x), float(o.y), float(o.radius), col);
        break;
    }
    case Points: {
        const auto p = points_2d(c);
        // A fixed array: the count in the call must not exceed max_points_2d.
        PointVertex pts[max_points_2d];
        for (int k = 0; k < p.count; ++k) {
            if (p.putpixel) {
                putpixel(dst, p.xy[2 * k], p.xy[2 * k + 1], col);
            } else {
                // draw_points takes positions, putpixel takes pixel indices. The half moves a
                // point to its pixel's centre, so pixel (3, 5) becomes (3.5, 5.5) and both
                // variants aim at the same pixel.
                pts[k].x = float(p.xy[2 * k]) + 0.5f;
                pts[k].y = float(p.xy[2 * k + 1]) + 0.5f;
                pts[k].colour = col;
            }
        }
        if (!p.putpixel && p.count > 0) draw_points(dst, pts, p.count);
        break;
    }
    case Sprite: {
        const auto sp = sprite_2d(c);
        Bitmap* b = sources[sp.source];
        // The source is the target now being drawn into, so the call draws nothing.
        if (!b) break;
        const float x = float(sp.x), y = float(sp.y);
        // Turned about its centre only at even sizes, whose turned edges stay on whole pixels.
        const bool even = b->w % 2 == 0 && b->h % 2 == 0;
        switch (sp.variant) {
        case 0:
            draw_sprite(b, x, y);
            break;
        case 1:
            draw_sprite_h_flip(b, x, y);
            break;
        case 2:
            draw_sprite_v_flip(b, x, y);
            break;
        case 3: {
            SpriteParams params;
            // The call's x and y name the top left corner, while this variant is placed by its
            // centre: a 16 by 8 sprite at (10, 20) is passed as (18, 24). Halving is exact because
            // odd sizes are skipped.
            params.x = x + float(b->w / 2);
            params.y = y + float(b->h / 2);
            params.colour = col;
            if (even) draw_sprite_ex(b, params);
            break;
        }
        case 4:
            draw_sprite_stretched(b, x, y, 2 * b->w, 2 * b->h);
            break;
        case 5:
            if (even)
                draw_sprite_rotated(b, x + float(b->w / 2), y + float(b->h / 2),
                                    90.0f * float(sp.turn));
            break;
        default: {
            // The largest square that fits the bitmap from its top left corner, drawn at its own
            // size. The two low bits of turn select the two flips independently: 0 sets neither, 1
            // the first, 2 the second and 3 both.
            const int side = std::min(b->w, b->h);
            draw_sprite_region_flipped(b, 0, 0, side, side, x, y, float(side), float(side),
                                       sp.turn & 1, (sp.turn >> 1) & 1, true, col);
            break;
        }
        }
        break;
    }
    case Blit: {
        const auto b = blit_2d(c);
        if (b.masked)
            masked_blit(sources[b.source], dst, b.sx, b.sy, float(b.dx), float(b.dy), b.w, b.h);
        else
            blit(sources[b.source], dst, b.sx, b.sy, float(b.dx), float(b.dy), b.w, b.h);
        break;
    }
    // Changes a source bitmap and not dst, so a later Sprite or Blit has to show the new pixels.
    // This catches a copy of the bitmap that was not refreshed after the change.
    case Poke: {
        const auto k = poke_2d(c);
        if (k.rectangle == 0)
            clear_to_colour(sources[k.source], col);
        else
            rectfill(sources[k.source], float(k.x1), float(k.y1), float(k.x2), float(k.y2), col);
        break;
    }
    case Text: {
        const auto t = text_2d(c);
        textout(font, t.x, t.y, col, c.text);
        break;
    }
    case Blend: {
        const int mode = blend_2d(c).mode;
        // Mode 5 becomes the BlendMode whose value is 9; other numbers convert as they are, so 3
        // stays 3. Storing it in blend lets a later thin line restore it.
        blend = BlendMode(mode == 5 ? 9 : mode);
        set_blend_mode(blend);
        break;
    }
    case Clip: {
        const auto k = clip_2d(c);
        set_clip_rect(k.x, k.y, k.w, k.h);
        break;
    }
    case NoClip:
        clear_clip_rect();
        break;
    default:
        break;
    }
}

namespace {

// Second seed of the generators for source pixels, instance lists and buffer contents here.
// Changing it changes the picture of an otherwise unchanged program.
constexpr uint64_t replay_base = 0x1234567ull;

// ---- 2D ----

constexpr int canvas_w = 128, canvas_h = 96;

}  // namespace

// Two flags that must not be confused: memory says where this replay draws, into a memory bitmap
// or a render target, while p.memory says the program keeps to what a memory bitmap can do. The
// picture's size follows p.memory, so both replays of one memory program give pictures of equal
// size that can be compared.
bool replay_2d(const Program& p, bool memory, test::Image& picture, std::string& error) {
    Rng setup(p.seed, replay_base);
    Owned owned;
    Bitmap* sprites[2] = {nullptr, nullptr};
    Bitmap* targets[2] = {nullptr, nullptr};
    Colour base;
    if (!make_2d_sources(setup, owned, p.memory, sprites, base, targets, error)) return false;
    Bitmap* canvas = owned.keep(memory ? create_bitmap(canvas_w, canvas_h)
                                       : create_render_target(canvas_w, canvas_h));
    if (!canvas || (!memory && !begin_render_target(canvas))) {
        error = "canvas: " + last_error();
        return false;
    }
    // Blend mode and clip are library state that outlives a program, so they are reset here and
    // again after the calls.
    set_blend_mode(BlendMode::Alpha);
    clear_clip_rect();
    // In a target replay the canvas has been begun as the render target, and drawing to screen
    // lands in it.
    Bitmap* dst = memory ? canvas : screen;
    clear_to_colour(dst, base);
    // 0 while the canvas is drawn into, otherwise the number of the bound target, which is
    // targets[bound - 1].
    int bound = 0;
    BlendMode blend = BlendMode::Alpha;
    TTF_Font* font = get_default_monospace_font();
    for (const Call& c : p.calls) {
        if (c.op != Bind) {
            // Never a target into itself.
            Bitmap* const sources[4] = {sprites[0], sprites[1], bound == 1 ? nullptr : targets[0],
                                        bound == 2 ? nullptr : targets[1]};
            draw_2d(c, dst, sources, blend, font);
            continue;
        }
        const int target = bind_2d(c).target;
        // Targets have no place in a memory replay or a memory program. Rebinding the current
        // target is skipped too, so that begins and ends stay paired.
        if (memory || p.memory || target == bound) continue;
        // The old target is ended before the new one begins. Targets nest inside the canvas, which
        // stays begun through the whole loop, so ending one returns drawing to the canvas;
        // switching from 1 to 2 without this would nest a third level.
        if (bound) end_render_target();
        if (target && !begin_render_target(targets[target - 1])) {
            error = "begin_render_target: " + last_error();
            return false;
        }
        bound = target;
    }
    // Ends run from the inside out: a target still bound first, then the canvas. Both must be
    // finished before their pixels are acquired below.
    if (bound) end_render_target();
    set_blend_mode(BlendMode::Alpha);
    clear_clip_rect();
    if (!memory) end_render_target();
    // The canvas is at the top; for a program with targets a strip as high as the first target
    // lies beneath it, holding both side by side.
    picture =
        test::Image(canvas_w, p.memory ? canvas_h : canvas_h + target_h[0], Colour(0, 0, 0, 0));
    if (!acquire_bitmap(canvas)) {
        error = "acquire_bitmap: " + last_error();
        return false;
    }
    copy_into(canvas, picture, 0, 0);
    if (!p.memory) {
        // The step adds target_w[k] before k advances, so the second target starts at the first
        // one's width. Swapping the two expressions would use the wrong width and, at the end,
        // read past the array.
        for (int k = 0, x = 0; k < 2; x += target_w[k], ++k) {
            if (!acquire_bitmap(targets[k])) {
                error = "acquire_bitmap: " + last_error();
                return false;
            }
            copy_into(targets[k], picture, x, canvas_h);
        }
    }
    return true;
}

namespace {

// ---- 3D ----

constexpr int surface_w = 128, surface_h = 96;

const char* const post_vertex = tv::test::portable_vertex_shader;

// The post shaders a user writes first, in the portable form.
const char* const post_fragments[5] = {
    R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
out vec4 colour;
void main() {
    vec3 c = texture(uTexture, vTexCoord).rgb;
    colour = vec4(vec3(dot(c, vec3(0.299, 0.587, 0.114))), 1.0);
}
)",
    R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
out vec4 colour;
void main() {
    float d = distance(vTexCoord, vec2(0.5));
    colour = vec4(texture(uTexture, vTexCoord).rgb * (1.0 - d), 1.0);
}
)",
    R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
uniform float uAmount;
uniform vec3 uTint;
out vec4 colour;
void main() {
    colour = vec4(mix(texture(uTexture, vTexCoord).rgb, uTint, uAmount), 1.0);
}
)",
    R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
uniform sampler2D uSecond;
uniform float uAmount;
out vec4 colour;
void main() {
    colour = vec4(mix(texture(uTexture, vTexCoord).rgb, texture(uSecond, vTexCoord).rgb, uAmount), 1.0);
}
)",
    R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
uniform float uTime;
out vec4 colour;
void main() {
    float wave = 0.5 + 0.5 * sin(vTexCoord.y * 6.2831853 + uTime);
    colour = vec4(texture(uTexture, vTexCoord).rgb * wave, 1.0);
}
)",
};

// What the 3D and compute replays keep for the whole process; none of it carries a program's
// state into the next.
struct Shared {
    Surface3D* surface = nullptr;
    ShadowMap3D* shadow = nullptr;
    // Indexed by the mesh number in a call: 0 the cube, 1 the sphere, 2 the plane.
    Mesh* meshes[3] = {nullptr, nullptr, nullptr};
    Bitmap* checker = nullptr;
    Bitmap* canvas = nullptr;
    InstanceBuffer* instances = nullptr;
    Bloom bloom;
    Shader posts[5];
    // Keyed by the text given to kept_program. The pointers handed out stay valid as entries are
    // added, and end when release_shared clears the map.
    std::map<std::string, std::unique_ptr<Shader>> programs;
    bool ready_3d = false;
};

// Built on first use and kept until the process ends. release_shared empties it earlier, so that
// its graphics objects are released at a chosen moment and not during static destruction.
Shared& shared() {
    static Shared s;
    return s;
}

// Builds the shared 3D objects on the first 3D program; later calls return at once. ready_3d is
// set last, after the bloom and the five post shaders have loaded, so it never vouches for a
// partial set-up.
bool prepare_3d(std::string& error) {
    Shared& s = shared();
    if (s.ready_3d) return true;
    s.surface = create_surface_3d(surface_w, surface_h, 1);
    s.shadow = create_shadow_map_3d(256);
    s.meshes[0] = create_cube_mesh(1.0f, Colour(255, 255, 255));
    s.meshes[1] = create_sphere_mesh(0.6f, 16, 12, Colour(255, 255, 255));
    s.meshes[2] = create_plane_mesh(8.0f, 8.0f, Colour(255, 255, 255));
    s.instances = create_instance_buffer(16);
    s.canvas = create_render_target(surface_w, surface_h);
    s.checker = create_bitmap(8, 8);
    // Filtered, so a texture coordinate that two rasterisers round apart by a hair moves the
    // colour by as much, not by a whole texel.
    if (s.checker) s.checker->filter = 1;
    if (!s.surface || !s.shadow || !s.meshes[0] || !s.meshes[1] || !s.meshes[2] || !s.instances ||
        !s.canvas || !s.checker) {
        error = "3D set-up: " + last_error();
        return false;
    }
    // x ^ y is odd when exactly one coordinate is odd, which gives the checker: (0, 0) is blue,
    // (1, 0) and (0, 1) are yellow, (1, 1) is blue again.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            // Opaque texels: an opaque material with translucent ones leaves the surface
            // translucent, and Vulkan's bloom composites such a source unlike the others.
            putpixel(s.checker, x, y, ((x ^ y) & 1) ? Colour(230, 200, 60) : Colour(40, 90, 160));
    if (!s.bloom.initialise()) {
        error = "bloom: " + s.bloom.error();
        return false;
    }
    for (int k = 0; k < 5; ++k) {
        if (!s.posts[k].load(post_vertex, post_fragments[k])) {
            error = "post shader " + std::to_string(k) + ": " + s.posts[k].error();
            return false;
        }
    }
    s.ready_3d = true;
    return true;
}

// Unpacks the call's integers. Flags are bits: 11 is 1 + 2 + 8, a lit, textured, pbr material
// without fog or emission. Metallic, roughness and cutoff are hundredths, so 35 becomes 0.35. The
// shadow pass in replay_3d tests bit 1 and blend from the same call, so a change of meaning here
// must be made there too.
Material material_of(const Call& c) {
    Material m;
    m.colour = colour_of(c);
    const auto k = material_3d(c);
    const int flags = k.flags;
    m.lit = flags & 1;
    m.texture = (flags & 2) ? shared().checker : nullptr;
    m.fog = flags & 4;
    m.pbr = flags & 8;
    if (flags & 16) m.emissive = glm::vec3(0.3f, 0.2f, 0.1f);
    m.cull = k.cull;
    m.blend = k.blend;
    m.metallic = float(k.metallic) / 100.0f;
    m.roughness = float(k.roughness) / 100.0f;
    m.alpha_cutoff = float(k.cutoff) / 100.0f;
    return m;
}

// The mesh is scaled first, then turned about its own vertical axis, then moved, as the matrices
// apply from right to left. With x 20, y 500, turn 90 and scale 150 it is enlarged 1.5 times,
// turned a quarter and placed at x 2.0, height 0.5.
glm::mat4 model_of(const Call& c) {
    // Heights in thousandths: two planes or faces at one height would fight over depth.
    const auto k = mesh_3d(c);
    glm::mat4 m =
        glm::translate(glm::mat4(1.0f), glm::vec3(k.x / 10.0f, k.y / 1000.0f, k.z / 10.0f));
    m = glm::rotate(m, glm::radians(float(k.turn)), glm::vec3(0, 1, 0));
    return glm::scale(m, glm::vec3(float(k.scale) / 100.0f));
}

// The call stores a seed and a count in place of the instances. Each use rebuilds the same list,
// so the shadow pass and the surface pass place the instances alike.
std::vector<InstanceData3D> instances_of(const Call& c) {
    const auto k = instanced_3d(c);
    Rng rng(uint64_t(k.seed), replay_base);
    std::vector<InstanceData3D> list(size_t(k.count));
    random_instances(rng, list, -30, 30, 2000, -30, 30);
    return list;
}

// Used for both the shadow pass and the surface pass, so shadows match what is drawn. The buffered
// variant refills the one shared instance buffer before drawing, since an earlier call may have
// left other instances in it.
bool draw_call(const Call& c) {
    Shared& s = shared();
    if (c.op == Mesh3) return draw_mesh(s.meshes[mesh_3d(c).mesh], model_of(c), material_of(c));
    const auto k = instanced_3d(c);
    const std::vector<InstanceData3D> list = instances_of(c);
    if (k.buffer) {
        return update_instance_buffer(s.instances, list) &&
               draw_mesh_instanced(s.meshes[k.mesh], s.instances, material_of(c));
    }
    return draw_mesh_instanced(s.meshes[k.mesh], list, material_of(c));
}

}  // namespace

// Walks the calls several times: first for camera, lights, environment and shadow settings, then
// for shadow casters, then for drawing, then for post effects. A setting therefore applies to the
// whole frame wherever it stands in the program, and the last of its kind wins.
bool replay_3d(const Program& p, test::Image& picture, std::string& error) {
    if (!prepare_3d(error)) return false;
    Shared& s = shared();
    // Lights, environment and shadows persist: every program starts from the defaults.
    set_light_3d(Light3D{});
    set_local_lights_3d({});
    clear_environment_3d();
    set_shadow_map_3d(nullptr, 0.0f);
    set_render_style_3d(RenderStyle3D::Shaded);
    Camera camera;
    // The view for a program without a Camera3 call.
    camera.position = glm::vec3(0.0f, 3.0f, 6.0f);
    bool shadows = false;
    float bias = 0;
    for (const Call& c : p.calls) {
        switch (c.op) {
        case Camera3: {
            const auto k = camera_3d(c);
            camera.position = glm::vec3(k.eye_x, k.eye_y, k.eye_z) / 10.0f;
            camera.target = glm::vec3(k.at_x, k.at_y, k.at_z) / 10.0f;
            camera.fov_deg = float(k.fov);
            break;
        }
        case Light3: {
            const auto k = light_3d(c);
            Light3D light;
            light.direction = glm::vec3(k.x, k.y, k.z) / 10.0f;
            light.ambient = float(k.ambient) / 100.0f;
            light.colour = glm::vec3(c.c[0], c.c[1], c.c[2]) / 255.0f;
            set_light_3d(light);
            break;
        }
        case Locals3: {
            const auto locals = locals_3d(c);
            std::vector<LocalLight3D> lights;
            for (int k = 0; k < locals.count; ++k) {
                // Positions are packed three to a light, so light 2 starts at xyz + 6. Lights of
                // one call share its colour, intensity and kind.
                const int* at = locals.xyz + 3 * k;
                LocalLight3D l;
                l.position = glm::vec3(at[0], at[1], at[2]) / 10.0f;
                l.colour = glm::vec3(c.c[0], c.c[1], c.c[2]) / 255.0f;
                l.intensity = float(locals.intensity) / 10.0f;
                l.range = 8.0f;
                if (locals.spot) {
                    l.inner_deg = 20.0f;
                    l.outer_deg = 35.0f;
                }
                lights.push_back(l);
            }
            set_local_lights_3d(lights);
            break;
        }
        case Env3: {
            const auto k = env_3d(c);
            Environment3D env;
            env.fog_density = float(k.fog) / 1000.0f;
            env.atmospheric = k.atmospheric != 0;
            env.zenith = Colour(uint8_t(k.zenith[0]), uint8_t(k.zenith[1]), uint8_t(k.zenith[2]));
            env.horizon =
                Colour(uint8_t(k.horizon[0]), uint8_t(k.horizon[1]), uint8_t(k.horizon[2]));
            env.fog_colour = Colour(c.c[0], c.c[1], c.c[2]);
            set_environment_3d(env);
            break;
        }
        case Shadow3:
            // Just noted here. The shadow pass waits until this loop has ended, so that it runs
            // under the final light and not one a later call replaces.
            shadows = true;
            bias = float(shadow_3d(c).bias) / 10000.0f;
            break;
        default:
            break;
        }
    }
    if (shadows) {
        if (!begin_shadow_pass_3d(s.shadow, glm::vec3(0.0f), 4.0f)) {
            error = "begin_shadow_pass_3d: " + last_error();
            return false;
        }
        // Casters are lit and have blend 0; unlit or blended meshes are still drawn later but
        // throw no shadow.
        for (const Call& c : p.calls)
            if ((c.op == Mesh3 || c.op == Instanced3) && (material_3d(c).flags & 1) &&
                material_3d(c).blend == 0)
                draw_call(c);
        end_shadow_pass_3d();
        // Made current after its pass has ended, so the map is never sampled while it is being
        // rendered.
        set_shadow_map_3d(s.shadow, bias);
    }
    if (!begin_surface_3d(s.surface, camera)) {
        error = "begin_surface_3d: " + last_error();
        return false;
    }
    clear_surface_3d(Colour(20, 24, 40));
    // Sky and meshes keep the program's order, which matters for blended materials: what they
    // blend over is whatever was drawn before them.
    for (const Call& c : p.calls) {
        if (c.op == Sky3) draw_sky_3d();
        if (c.op == Mesh3 || c.op == Instanced3) draw_call(c);
    }
    end_surface_3d();
    Bitmap* frame = surface_3d_bitmap(s.surface);
    if (!begin_render_target(s.canvas)) {
        error = "begin_render_target: " + last_error();
        return false;
    }
    clear_render_target(Colour(0, 0, 0));
    draw_sprite(frame, 0, 0);
    // Each effect reads frame, the finished surface, and draws onto the canvas. Effects therefore
    // do not feed one another; a later one is drawn over the result of an earlier one.
    for (const Call& c : p.calls) {
        if (c.op != Post3) continue;
        const auto post = post_3d(c);
        const int* amount = post.amounts;
        if (post.effect == 0) {
            // With amounts 50, 50 and 50 the threshold is 0.5, the intensity 1.0, the radius 2.0
            // and the downsample 1 + 50 % 3 = 3. The last stays within 1 to 3 for amounts that are
            // not negative.
            s.bloom.set_threshold(float(amount[0]) / 100.0f);
            s.bloom.set_intensity(float(amount[1]) / 50.0f);
            s.bloom.set_radius(float(amount[2]) / 25.0f);
            s.bloom.set_downsample(1 + amount[0] % 3);
            s.bloom.apply(frame, 0, 0, surface_w, surface_h);
            continue;
        }
        // Effect 0 is the bloom, so effects 1 to 5 map to posts[0] to posts[4]. Effect 4 is thus
        // posts[3], the one that declares uSecond and needs the second texture; reordering
        // post_fragments must keep this match.
        const Shader& shader = s.posts[post.effect - 1];
        shader.set_texture("uTexture", 0, frame);
        if (post.effect == 4) shader.set_texture("uSecond", 1, s.checker);
        shader.set_uniform("uAmount", float(amount[0]) / 100.0f);
        shader.set_uniform("uTint", float(amount[1]) / 100.0f, float(amount[2]) / 100.0f, 0.5f);
        shader.set_uniform("uTime", float(amount[0]) / 10.0f);
        shader.draw_textured_quad(frame, 0, 0, surface_w, surface_h);
        // Setting a texture makes the program current: unbind first, then stop.
        if (post.effect == 4) shader.set_texture(1, nullptr);
        shader.stop();
    }
    end_render_target();
    if (!acquire_bitmap(s.canvas)) {
        error = "acquire_bitmap: " + last_error();
        return false;
    }
    picture = test::Image(surface_w, surface_h);
    copy_into(s.canvas, picture, 0, 0);
    set_shadow_map_3d(nullptr, 0.0f);
    return true;
}

namespace {

// ---- compute ----

constexpr int image_side = 32;

// Per-call numbers travel in the Params buffer and not in the text, so calls with one operation
// and local size share one compiled program. Reduce and StoreImage ignore the local argument,
// because their group sizes are fixed by their algorithms.
std::string compute_source(int op, int local) {
    std::string s = "#version 430 core\n";
    if (op == StoreImage)
        s += "layout(local_size_x = 8, local_size_y = 8) in;\n";
    else
        s += "layout(local_size_x = " + std::to_string(op == Reduce ? 64 : local) + ") in;\n";
    s += "layout(std430, binding = 3) buffer Params { uint p[4]; };\n";
    switch (op) {
    case Affine:
        // Whole groups run, so there can be more invocations than words: 100 words in groups of 64
        // need 128. The length test stops the surplus 28 from writing. Unsigned arithmetic wraps,
        // which keeps results exact.
        s += "layout(std430, binding = 0) buffer Data { uint v[]; };\n"
             "void main() {\n"
             "    uint i = gl_GlobalInvocationID.x;\n"
             "    if (i < uint(v.length())) v[i] = v[i] * p[0] + p[1];\n"
             "}\n";
        break;
    case Add:
        // The source index wraps, so a shorter source is reused: with 16 words, i = 70 reads s[6].
        // If both bindings name one buffer, i % length is i and an invocation touches just its own
        // word, so this operation needs no second buffer.
        s += "layout(std430, binding = 0) buffer Dst { uint d[]; };\n"
             "layout(std430, binding = 1) buffer Src { uint s[]; };\n"
             "void main() {\n"
             "    uint i = gl_GlobalInvocationID.x;\n"
             "    if (i < uint(d.length())) d[i] += s[i % uint(s.length())] ^ p[0];\n"
             "}\n";
        break;
    case Length:
        s += "layout(std430, binding = 0) buffer Measured { uint m[]; };\n"
             "layout(std430, binding = 1) buffer Result { uint r[]; };\n"
             "void main() {\n"
             "    if (gl_GlobalInvocationID.x == 0u)\n"
             "        r[p[0] % uint(r.length())] = uint(m.length()) + p[1];\n"
             "}\n";
        break;
    case Reduce:
        // Sums 64 words in a tree: with step 32 lanes 0 to 31 add lanes 32 to 63, then step 16,
        // down to 1, which leaves the total in sums[0]. The barriers keep a lane from reading a
        // sum its neighbour has not finished. Lanes past the end contribute 0, and p[0] | 1u makes
        // the factor odd, so never 0.
        s += "layout(std430, binding = 0) buffer Src { uint s[]; };\n"
             "layout(std430, binding = 1) buffer Dst { uint d[]; };\n"
             "shared uint sums[64];\n"
             "void main() {\n"
             "    uint i = gl_GlobalInvocationID.x, l = gl_LocalInvocationID.x;\n"
             "    sums[l] = i < uint(s.length()) ? s[i] * (p[0] | 1u) : 0u;\n"
             "    barrier();\n"
             "    for (uint step = 32u; step > 0u; step >>= 1u) {\n"
             "        if (l < step) sums[l] += sums[l + step];\n"
             "        barrier();\n"
             "    }\n"
             "    if (l == 0u && gl_WorkGroupID.x < uint(d.length()))\n"
             "        d[gl_WorkGroupID.x] = sums[0];\n"
             "}\n";
        break;
    default:
        // Pixel (3, 2) with p[0] = 5 takes word 2 * 32 + 3 + 5 = 72, or word 22 when the buffer
        // has 50. The 32 in the shader is image_side and must change with it. The lowest byte of
        // the word becomes red.
        s += "layout(std430, binding = 0) buffer Src { uint s[]; };\n"
             // Vulkan keeps buffers and images in one binding table: the image takes a
             // binding no buffer of the program has, and its name picks the unit.
             "layout(rgba8, binding = 1) uniform writeonly image2D uImage;\n"
             "void main() {\n"
             "    ivec2 q = ivec2(gl_GlobalInvocationID.xy);\n"
             "    uint at = (uint(q.y) * 32u + uint(q.x) + p[0]) % uint(s.length());\n"
             "    imageStore(uImage, q, unpackUnorm4x8(s[at]));\n"
             "}\n";
        break;
    }
    return s;
}

// The full source text is the cache key, so an edited shader can never be served by an older
// program. The cache owns the result; null means error has been filled.
const Shader* compute_shader(int op, int local, std::string& error) {
    const std::string source = compute_source(op, local);
    return kept_program(
        source, [&](Shader& shader) { return shader.load_compute(source, "differential"); },
        "compute shader", error);
}

}  // namespace

bool replay_compute(const Program& p, test::Image& picture, std::string& error) {
    Rng setup(p.seed, replay_base);
    std::vector<std::vector<uint32_t>> initial(compute_buffers);
    StorageBuffer buffers[compute_buffers];
    StorageBuffer params(16);
    for (int k = 0; k < compute_buffers; ++k) {
        initial[size_t(k)].resize(size_t(setup.range(16, 1024)));
        for (uint32_t& v : initial[size_t(k)]) v = uint32_t(setup.next());
        const uint64_t bytes = initial[size_t(k)].size() * 4;
        if (!buffers[k].create(bytes) || !buffers[k].upload(initial[size_t(k)].data(), bytes)) {
            error = "storage buffer: " + last_error();
            return false;
        }
    }
    Owned owned;
    Bitmap* image = owned.keep(create_video_bitmap(image_side, image_side));
    if (!image || !params.is_valid()) {
        error = "compute set-up: " + last_error();
        return false;
    }
    // Buffer lengths are fixed at creation, so the initial contents still give the right size
    // after uploads and dispatches.
    auto words = [&](int k) { return uint32_t(initial[size_t(k)].size()); };
    for (const Call& c : p.calls) {
        const auto k = compute_call(c);
        const int a = k.a;
        int b = k.b;
        if (c.op == Upload) {
            const uint32_t n = words(a), offset = uint32_t(k.p) % n;
            // The range is never empty and never passes the end, and n - offset is at least 1, so
            // the modulo is defined. With n = 100, p = 250 and q = 75 the offset is 50 and the
            // count 1 + 75 % 50 = 26: words 50 to 75.
            const uint32_t count = 1 + uint32_t(k.q) % (n - offset);
            Rng data(uint64_t(k.data_seed), replay_base);
            std::vector<uint32_t> values(count);
            for (uint32_t& v : values) v = uint32_t(data.next());
            if (!buffers[a].upload(values.data(), count * 4u, offset * 4u)) {
                error = "upload: " + last_error();
                return false;
            }
            continue;
        }
        // Reading and writing one buffer in one reduction would race.
        if (c.op == Reduce && b == a) b = (a + 1) % compute_buffers;
        const int local = compute_local_sizes[k.local];
        const Shader* shader = compute_shader(c.op, local, error);
        if (!shader) return false;
        const uint32_t values[4] = {uint32_t(k.p), uint32_t(k.q), 0, 0};
        // Parameters are uploaded again for each dispatch, since the previous call left its own.
        // The binding numbers here and below repeat those written in compute_source. Once a step
        // fails, the rest are skipped.
        bool ok = params.upload(values, 16) && params.bind(3) && buffers[a].bind(0);
        if (c.op == Add || c.op == Length || c.op == Reduce) ok = ok && buffers[b].bind(1);
        if (c.op == StoreImage) ok = ok && shader->set_storage_texture("uImage", 0, image);
        if (!ok) {
            error = "binding: " + last_error();
            return false;
        }
        switch (c.op) {
        case Affine:
        case Add:
            // The local size passed here must be the one compiled into the shader, because the
            // group count is worked out from it; a larger value would leave words at the end
            // unprocessed.
            ok = dispatch_compute_for(*shader, words(a), 1, 1, uint32_t(local), 1, 1);
            break;
        case Length:
            ok = shader->dispatch_compute(1, 1, 1);
            break;
        case Reduce:
            ok = dispatch_compute_for(*shader, words(a), 1, 1, 64, 1, 1);
            break;
        default:
            // Four groups of 8 by 8 along each side: one invocation for each pixel of the 32 by 32
            // image.
            ok = shader->dispatch_compute(image_side / 8, image_side / 8, 1);
            break;
        }
        if (!ok) {
            error = "dispatch: " + last_error();
            return false;
        }
        // Makes this dispatch's writes visible to the next call, which may read the same buffer,
        // and to the readback at the end.
        compute_barrier();
    }
    int rows = image_side;
    // Words are laid 64 to a row and each buffer starts a new row, hence the rounding up: 100
    // words take (100 + 63) / 64 = 2 rows. The y step after each buffer below must use the same
    // formula.
    for (int k = 0; k < compute_buffers; ++k) rows += int(words(k) + 63) / 64;
    picture = test::Image(64, rows, Colour(0, 0, 0, 0));
    int y = 0;
    for (int k = 0; k < compute_buffers; ++k) {
        std::vector<uint32_t> out(words(k));
        if (!buffers[k].readback(out.data(), out.size() * 4)) {
            error = "readback: " + last_error();
            return false;
        }
        for (size_t i = 0; i < out.size(); ++i) {
            // One word becomes one pixel, low byte first: 0x04030201 is stored as red 1, green 2,
            // blue 3, alpha 4. No bit is lost, so a difference in any word shows in the picture.
            const uint32_t v = out[i];
            picture.set(int(i % 64), y + int(i / 64),
                        Colour(uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)));
        }
        y += int(words(k) + 63) / 64;
    }
    if (!acquire_bitmap(image)) {
        error = "acquire_bitmap: " + last_error();
        return false;
    }
    copy_into(image, picture, 0, y);
    return true;
}

bool replay(const Program& p, bool memory, test::Image& picture, std::string& error) {
    // The result is held while the frame is ended, so a failed program is also followed by a
    // present and the next one starts on a new frame.
    const bool ok = kind_row(p.kind).replay(p, memory, picture, error);
    // The frame ends between programs, as a game's would.
    show_video_bitmap();
    return ok;
}

// Calls load just when the key is new. A program that fails to load is not stored, so a later
// request tries again. Callers share one map, so the key must contain everything load depends on;
// otherwise one caller could receive another's program.
const Shader* kept_program(const std::string& key, const std::function<bool(Shader&)>& load,
                           const char* what, std::string& error) {
    auto& cache = shared().programs;
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto shader = std::make_unique<Shader>();
        if (!load(*shader)) {
            error = std::string(what) + ": " + shader->error();
            return nullptr;
        }
        it = cache.emplace(key, std::move(shader)).first;
    }
    return it->second.get();
}

// Ends the life of pointers returned by kept_program. The final assignment nulls the destroyed
// pointers and clears ready_3d, so a later prepare_3d builds everything anew and does not use
// freed objects.
void release_shared() {
    release_fx();
    release_passes();
    Shared& s = shared();
    s.programs.clear();
    for (Shader& shader : s.posts) shader.reset();
    s.bloom.shutdown();
    destroy_instance_buffer(s.instances);
    destroy_bitmap(s.canvas);
    destroy_bitmap(s.checker);
    for (Mesh*& m : s.meshes) destroy_mesh(m);
    destroy_shadow_map_3d(s.shadow);
    destroy_surface_3d(s.surface);
    s = Shared{};
}

// Fills the list it is given; the caller's size sets the number of instances. The x and z bounds
// are tenths and the height, from 0 to y_hi, is in thousandths: 30 and 2000 mean 3.0 and 2.0.
// Colours are opaque.
void random_instances(Rng& rng, std::vector<InstanceData3D>& list, int x_lo, int x_hi, int y_hi,
                      int z_lo, int z_hi) {
    for (InstanceData3D& d : list) {
        const glm::vec3 at(rng.range(x_lo, x_hi) / 10.0f, rng.range(0, y_hi) / 1000.0f,
                           rng.range(z_lo, z_hi) / 10.0f);
        d.model = glm::rotate(glm::translate(glm::mat4(1.0f), at),
                              glm::radians(float(rng.range(0, 359))), glm::vec3(0, 1, 0));
        d.colour = Colour(uint8_t(rng.range(0, 255)), uint8_t(rng.range(0, 255)),
                          uint8_t(rng.range(0, 255)), 255);
    }
}

}  // namespace tv::differential
