// differential_passes.cpp: the generated kinds that repeat one picture by other paths: scenes of
// many draws recorded on 1, 2, 4 and 16 threads against none, textures of every filter, mip
// chain and anisotropy drawn scaled and rotated, and blooms in sequence under every blend mode;
// their replay and their text.
#include "differential/differential_calls.h"

#include <torvak.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <map>
#include <sstream>

namespace tv::differential {

namespace {

constexpr uint64_t passes_base = 0x9a55e5b1ull;

void random_colour(Rng& rng, Call& c, int min_alpha) { random_colour_fx(rng, c, min_alpha, 50); }

const char* const blend_names[] = {"Alpha", "Additive", "Multiply", "Screen", "Premultiplied"};

// ---- the calls ----

enum OpP { PGrid, PInstanced, PLocals, PFog, PUpdate, opp_count };
enum OpT { TRotated, TStretched, TPlane, opt_count };
enum OpB { BPaint, BApply, BRect, opb_count };

// The parameters of each kind's calls, one layout per kind.

// Parallel3D: the mesh (cube, sphere, plane, the updated patch), columns (or instances, or
// lights) and rows, the first draw's x and z in tenths and height in thousandths, the material's
// flags (lit 1, texture 2, fog 4, pbr 8, translucent 16), the placement, light or vertex seed,
// the spacing in tenths, the roughness % (or fog density in thousandths), and the pass's
// threshold and samples.
template <class I> struct SceneCall {
    I &mesh, &columns, &rows, &x, &height, &z, &flags, &seed, &spacing, &roughness, &threshold,
        &samples;
};
template <class C> SceneCall<ParamOf<C>> scene_call_of(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4],  c.a[5],
            c.a[6], c.a[7], c.a[8], c.a[9], c.a[10], c.a[11]};
}

// Textures: the texture's size (width | height << 8), filter flags and texel seed; a sprite's
// place (its centre when rotated, its corner when stretched), angle in halves of a degree and
// scales in percent; a plane's x and z in tenths, turn about y and size in tenths.
template <class I> struct TextureCall {
    I &size, &x, &y, &angle, &width_scale, &height_scale, &plane_x, &plane_z, &plane_turn,
        &plane_size, &filter, &seed;
};
template <class C> TextureCall<ParamOf<C>> texture_call(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4],  c.a[5],
            c.a[6], c.a[7], c.a[8], c.a[9], c.a[10], c.a[11]};
}

// Blooms: the source bitmap, the rectangle, the blend mode, the bloom's threshold %, intensity
// in fiftieths, radius in 25ths and downsample, and which of the two bloom objects.
template <class I> struct BloomsCall {
    I &source, &x, &y, &w, &h, &blend, &threshold, &intensity, &radius, &downsample, &bloom;
};
template <class C> BloomsCall<ParamOf<C>> blooms_call(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5],
            c.a[6], c.a[7], c.a[8], c.a[9], c.a[10]};
}

// The recording thread counts each scene is drawn with after the one without.
constexpr int parallel_threads[] = {1, 2, 4, 16};
constexpr int parallel_runs = 1 + int(sizeof parallel_threads / sizeof parallel_threads[0]);
constexpr int scene_w = 128, scene_h = 96;
constexpr int canvas_w = 192, canvas_h = 144;
constexpr int bloom_sources = 3;
constexpr int patch_grid = 4;

// Program-wide settings sit in unused fields of every call, so a shrunk program keeps them:
// a[10] the recording threshold and a[11] the surface's samples (parallel), c[0] the camera's
// height (textures).
void generate_parallel(Rng& rng, Program& p) {
    const int count = rng.range(2, 9);
    bool drawn = false;
    for (int i = 0; i < count; ++i) {
        Call c;
        const auto sc = scene_call_of(c);
        const int pick = rng.range(0, 11);
        c.op = pick < 6    ? PGrid
               : pick < 8  ? PInstanced
               : pick < 9  ? PLocals
               : pick < 10 ? PFog
                           : PUpdate;
        if (i == count - 1 && !drawn) c.op = PGrid;
        drawn = drawn || c.op == PGrid || c.op == PInstanced;
        sc.mesh = rng.range(0, 3);
        sc.columns = rng.range(1, 8);
        sc.rows = rng.range(1, 8);
        sc.x = rng.range(-30, 10);
        sc.height = rng.range(0, 1500);
        sc.z = rng.range(-30, 0);
        sc.flags = rng.range(0, 31);
        sc.seed = rng.range(0, 1 << 20);
        sc.spacing = rng.range(4, 12);
        sc.roughness = rng.range(0, 100);
        random_colour(rng, c, 255);
        if (sc.flags & 16) c.c[3] = uint8_t(rng.range(60, 200));
        p.calls.push_back(c);
    }
    static const int thresholds[] = {1, 8, 32, 100};
    const int threshold = thresholds[rng.range(0, 3)], samples = rng.chance(30) ? 4 : 1;
    for (Call& c : p.calls) {
        const auto sc = scene_call_of(c);
        sc.threshold = threshold;
        sc.samples = samples;
    }
}

void generate_textures(Rng& rng, Program& p) {
    const int count = rng.range(2, 9);
    for (int i = 0; i < count; ++i) {
        Call c;
        const auto tx = texture_call(c);
        const int pick = rng.range(0, 9);
        c.op = pick < 5 ? TRotated : pick < 7 ? TStretched : TPlane;
        // The texture: its sides, filter, chain, anisotropy, contents and their seed.
        tx.size = rng.range(5, 64) | rng.range(5, 64) << 8;
        tx.filter = rng.range(0, 1) | rng.chance(60) << 1 | rng.range(0, 4) << 2 |
                    rng.range(0, 1) << 5 | rng.range(2, 8) << 8;
        tx.seed = rng.range(0, 1 << 20);
        tx.x = rng.range(0, canvas_w);
        tx.y = rng.range(0, canvas_h);
        tx.angle = rng.range(-720, 720);
        tx.width_scale = rng.range(15, 300);
        tx.height_scale = rng.chance(60) ? tx.width_scale : rng.range(15, 300);
        tx.plane_x = rng.range(-20, 20);
        tx.plane_z = rng.range(-40, 10);
        tx.plane_turn = rng.range(0, 359);
        tx.plane_size = rng.range(20, 400);
        p.calls.push_back(c);
    }
    const int height = rng.range(2, 12);  // camera height in tenths: low is oblique
    for (Call& c : p.calls) c.c[0] = uint8_t(height);
}

void generate_blooms(Rng& rng, Program& p) {
    const int count = rng.range(3, 10);
    int applied = 0;
    for (int i = 0; i < count; ++i) {
        Call c;
        const auto bm = blooms_call(c);
        const int pick = rng.range(0, 9);
        c.op = pick < 3 ? BPaint : pick < 8 ? BApply : BRect;
        // In sequence: every program applies at least twice.
        if (count - i <= 2 - applied) c.op = BApply;
        applied += c.op == BApply;
        bm.source = rng.range(0, bloom_sources - 1);
        bm.x = rng.range(-16, canvas_w - 8);
        bm.y = rng.range(-16, canvas_h - 8);
        bm.w = rng.range(1, canvas_w);
        bm.h = rng.range(1, canvas_h);
        bm.blend = rng.range(0, 4);
        bm.threshold = rng.range(0, 100);
        bm.intensity = rng.range(0, 100);
        bm.radius = rng.range(0, 100);
        bm.downsample = rng.range(1, 3);
        bm.bloom = rng.chance(25) ? 1 : 0;
        random_colour(rng, c, 0);
        p.calls.push_back(c);
    }
}

// ---- what the replays keep for the process ----

struct PassesShared {
    Surface3D* scenes[2] = {nullptr, nullptr};  // 1 and 4 samples
    Surface3D* plane_surface = nullptr;
    Mesh* meshes[4] = {nullptr, nullptr, nullptr, nullptr};
    Bitmap* checker = nullptr;
    Bloom blooms[2];
    bool ready_3d = false, ready_bloom = false;
};

PassesShared& passes() {
    static PassesShared s;
    return s;
}

std::vector<Vertex3D> patch_vertices(uint64_t seed) {
    Rng rng(seed, passes_base);
    std::vector<Vertex3D> v;
    for (int z = 0; z <= patch_grid; ++z)
        for (int x = 0; x <= patch_grid; ++x) {
            Vertex3D p;
            p.position[0] = float(x) / patch_grid - 0.5f;
            p.position[1] = float(rng.range(0, 300)) / 1000.0f;
            p.position[2] = float(z) / patch_grid - 0.5f;
            p.normal[1] = 1.0f;
            p.uv[0] = float(x) / patch_grid;
            p.uv[1] = float(z) / patch_grid;
            for (int k = 0; k < 3; ++k) p.colour[k] = float(rng.range(0, 255)) / 255.0f;
            v.push_back(p);
        }
    return v;
}

std::vector<uint32_t> patch_indices() {
    std::vector<uint32_t> i;
    for (uint32_t z = 0; z < patch_grid; ++z)
        for (uint32_t x = 0; x < patch_grid; ++x) {
            const uint32_t a = z * (patch_grid + 1) + x, b = a + 1, c = a + patch_grid + 1,
                           d = c + 1;
            i.insert(i.end(), {a, c, b, b, c, d});
        }
    return i;
}

bool prepare_passes_3d(std::string& error) {
    PassesShared& s = passes();
    if (s.ready_3d) return true;
    s.scenes[0] = create_surface_3d(scene_w, scene_h, 1);
    s.scenes[1] = create_surface_3d(scene_w, scene_h, 4);
    s.plane_surface = create_surface_3d(canvas_w, canvas_h, 1);
    s.meshes[0] = create_cube_mesh(0.5f, Colour(255, 255, 255));
    s.meshes[1] = create_sphere_mesh(0.3f, 12, 8, Colour(255, 255, 255));
    s.meshes[2] = create_plane_mesh(0.8f, 0.8f, Colour(255, 255, 255));
    s.meshes[3] = create_mesh(patch_vertices(0), patch_indices());
    s.checker = create_bitmap(8, 8);
    if (!s.scenes[0] || !s.scenes[1] || !s.plane_surface || !s.meshes[0] || !s.meshes[1] ||
        !s.meshes[2] || !s.meshes[3] || !s.checker) {
        error = "3D set-up: " + last_error();
        return false;
    }
    // Filtered, so a coordinate two rasterisers round apart by a hair moves the colour as little.
    s.checker->filter = 1;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            putpixel(s.checker, x, y, ((x ^ y) & 1) ? Colour(230, 200, 60) : Colour(40, 90, 160));
    s.ready_3d = true;
    return true;
}

// ---- parallel recording against none ----

Material scene_material(const Call& c) {
    const auto sc = scene_call_of(c);
    Material m;
    m.colour = colour_of(c);
    m.lit = sc.flags & 1;
    m.texture = (sc.flags & 2) ? passes().checker : nullptr;
    m.fog = sc.flags & 4;
    m.pbr = sc.flags & 8;
    m.blend = (sc.flags & 16) ? 1 : 0;
    m.metallic = 0.3f;
    m.roughness = float(std::max(sc.roughness, 5)) / 100.0f;
    m.cull = sc.mesh >= 2 ? 2 : 0;
    return m;
}

// One call of a scene; the draws among them are what the recording threads share.
void scene_call(const Call& c) {
    const auto sc = scene_call_of(c);
    PassesShared& s = passes();
    switch (c.op) {
    case PGrid:
        for (int row = 0; row < sc.rows; ++row)
            for (int col = 0; col < sc.columns; ++col) {
                // Each cell a little higher than the last: no two faces tie in depth.
                const glm::vec3 at(float(sc.x + col * sc.spacing) / 10.0f,
                                   float(sc.height + 7 * (row * sc.columns + col)) / 1000.0f,
                                   float(sc.z + row * sc.spacing) / 10.0f);
                const glm::mat4 model = glm::rotate(
                    glm::translate(glm::mat4(1.0f), at),
                    glm::radians(float((sc.seed + 37 * col + 11 * row) % 360)), glm::vec3(0, 1, 0));
                draw_mesh(s.meshes[sc.mesh], model, scene_material(c));
            }
        break;
    case PInstanced: {
        Rng rng(uint64_t(sc.seed), passes_base);
        std::vector<InstanceData3D> list(size_t(sc.columns * sc.rows));
        random_instances(rng, list, -30, 30, 1500, -40, 10);
        draw_mesh_instanced(s.meshes[sc.mesh], list, scene_material(c));
        break;
    }
    case PLocals: {
        Rng rng(uint64_t(sc.seed), passes_base);
        std::vector<LocalLight3D> lights(size_t(1 + sc.columns % 3));
        for (LocalLight3D& l : lights) {
            l.position =
                glm::vec3(rng.range(-30, 30), rng.range(3, 20), rng.range(-30, 10)) / 10.0f;
            l.colour = glm::vec3(c.c[0], c.c[1], c.c[2]) / 255.0f;
            l.intensity = float(rng.range(5, 30)) / 10.0f;
            l.range = 6.0f;
        }
        set_local_lights_3d(lights);
        break;
    }
    case PFog: {
        Environment3D env;
        env.fog_density = float(sc.roughness % 40) / 1000.0f;
        env.fog_colour = Colour(c.c[0], c.c[1], c.c[2]);
        set_environment_3d(env);
        break;
    }
    default:
        update_mesh_vertices(s.meshes[3], patch_vertices(uint64_t(sc.seed)));
        break;
    }
}

// The scene once without parallel recording and once per thread count, one below the other;
// each recorded picture must equal the one recorded without, exactly, on its own backend.
bool replay_parallel(const Program& p, test::Image& picture, std::string& error) {
    if (!prepare_passes_3d(error)) return false;
    PassesShared& s = passes();
    // The pass's threshold and samples are the same in every call.
    const auto first = scene_call_of(p.calls.front());
    Surface3D* surface = s.scenes[first.samples > 1 ? 1 : 0];
    picture = test::Image(scene_w, scene_h * parallel_runs);
    for (int run = 0; run < parallel_runs; ++run) {
        set_parallel_recording(run > 0);
        set_parallel_recording_threshold(uint64_t(std::max(first.threshold, 1)));
        set_parallel_recording_threads(run > 0 ? uint32_t(parallel_threads[run - 1]) : 0);
        // Every run starts from the same lights, environment and vertices.
        Light3D light;
        light.direction = glm::vec3(-0.4f, -1.0f, -0.3f);
        light.ambient = 0.25f;
        set_light_3d(light);
        set_local_lights_3d({});
        clear_environment_3d();
        set_shadow_map_3d(nullptr, 0.0f);
        set_render_style_3d(RenderStyle3D::Shaded);
        update_mesh_vertices(s.meshes[3], patch_vertices(0));
        Camera camera;
        camera.position = glm::vec3(0.0f, 3.5f, 4.0f);
        camera.target = glm::vec3(0.0f, 0.0f, -1.0f);
        if (!begin_surface_3d(surface, camera)) {
            error = "begin_surface_3d: " + last_error();
            break;
        }
        clear_surface_3d(Colour(20, 24, 40));
        for (const Call& c : p.calls) scene_call(c);
        end_surface_3d();
        Bitmap* frame = surface_3d_bitmap(surface);
        if (!frame || !acquire_bitmap(frame)) {
            error = "acquire_bitmap: " + last_error();
            break;
        }
        copy_into(frame, picture, 0, run * scene_h);
    }
    set_parallel_recording(true);
    set_parallel_recording_threshold(256);
    set_parallel_recording_threads(0);
    set_local_lights_3d({});
    clear_environment_3d();
    if (!error.empty()) return false;
    for (int run = 1; run < parallel_runs; ++run) {
        long differ = 0;
        for (int y = 0; y < scene_h; ++y)
            for (int x = 0; x < scene_w; ++x)
                differ += !(picture.at(x, y) == picture.at(x, run * scene_h + y));
        if (differ != 0) {
            error = "the scene recorded on " + std::to_string(parallel_threads[run - 1]) +
                    " threads differs from the one recorded on none in " + std::to_string(differ) +
                    " pixels";
            return false;
        }
    }
    return true;
}

// ---- textures of every filter, mip chain and anisotropy ----

constexpr float anisotropies[] = {1.0f, 2.0f, 4.0f, 8.0f, 16.0f};

struct TextureSpec {
    int w, h, bands;
    bool linear, mipmaps, noise;
    float anisotropy;
    uint64_t seed;
};

TextureSpec texture_spec(const Call& c) {
    const auto tx = texture_call(c);
    const int f = tx.filter;
    return {tx.size & 255,
            tx.size >> 8,
            f >> 8,
            (f & 1) != 0,
            (f & 2) != 0,
            (f & 32) != 0,
            anisotropies[std::min((f >> 2) & 7, 4)],
            uint64_t(tx.seed)};
}

// A bitmap of the call's texture: noise or bands, nearest or linear, with or without a mip
// chain, any anisotropy.
Bitmap* make_sampled_texture(const TextureSpec& t, Owned& owned) {
    Bitmap* b = owned.keep(create_bitmap(t.w, t.h));
    if (!b) return nullptr;
    b->filter = t.linear ? 1 : 0;
    b->mipmaps = t.mipmaps ? 1 : 0;
    b->anisotropy = t.anisotropy;
    Rng rng(t.seed, passes_base);
    const auto random = [&](int alpha) {
        return Colour(uint8_t(rng.range(0, 255)), uint8_t(rng.range(0, 255)),
                      uint8_t(rng.range(0, 255)), uint8_t(alpha));
    };
    const Colour a = random(255), c = random(255);
    for (int y = 0; y < t.h; ++y)
        for (int x = 0; x < t.w; ++x) {
            if (t.noise)
                putpixel(b, x, y, random(rng.chance(85) ? 255 : rng.range(0, 254)));
            else
                putpixel(b, x, y, ((x * t.bands / t.w + y * t.bands / t.h) & 1) ? a : c);
        }
    return b;
}

std::string texture_text(const TextureSpec& t) {
    std::ostringstream o;
    o << t.w << "x" << t.h << (t.noise ? " noise" : " bands") << " of seed " << t.seed
      << (t.linear ? " linear" : " nearest") << (t.mipmaps ? " mipmapped" : "") << " anisotropy "
      << t.anisotropy;
    return o.str();
}

// A side of a sprite drawn over n texels, near `side` pixels. For a nearest texture no pixel
// centre may fall on a texel boundary, where the backends round apart: drawn from a whole pixel
// (or about one, turned by a right angle, of an even side), a centre at i + 1/2 pixels samples
// (2i + 1) n / 2 side texels, never whole when side is a multiple of both 2 and n's largest
// power of two.
int untied_side(int side, int n, bool nearest) {
    side = std::max(side, 1);
    if (!nearest) return side;
    const int step = std::max(2, n & -n);
    return (side + step - 1) / step * step;
}

// The 2D calls onto a canvas, and the planes into a 3D surface below it.
bool replay_textures(const Program& p, test::Image& picture, std::string& error) {
    if (!prepare_passes_3d(error)) return false;
    PassesShared& s = passes();
    Rng setup(p.seed, passes_base);
    Owned owned;
    std::vector<Bitmap*> tex;
    for (const Call& c : p.calls) {
        tex.push_back(make_sampled_texture(texture_spec(c), owned));
        if (!tex.back()) {
            error = "create_bitmap: " + last_error();
            return false;
        }
    }
    Bitmap* canvas = owned.keep(create_render_target(canvas_w, canvas_h));
    if (!canvas || !begin_render_target(canvas)) {
        error = "canvas: " + last_error();
        return false;
    }
    set_blend_mode(BlendMode::Alpha);
    clear_render_target(Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                               uint8_t(setup.range(0, 255))));
    for (size_t i = 0; i < p.calls.size(); ++i) {
        const Call& c = p.calls[i];
        const auto tx = texture_call(c);
        Bitmap* t = tex[i];
        const int w = untied_side(t->w * tx.width_scale / 100, t->w, t->filter == 0),
                  h = untied_side(t->h * tx.height_scale / 100, t->h, t->filter == 0);
        if (c.op == TRotated)
            draw_sprite_rotated_stretched(t, float(tx.x), float(tx.y), float(tx.angle) / 2.0f, w,
                                          h);
        else if (c.op == TStretched)
            draw_sprite_stretched(t, float(tx.x), float(tx.y), w, h);
    }
    end_render_target();
    set_light_3d(Light3D{});
    set_local_lights_3d({});
    clear_environment_3d();
    set_shadow_map_3d(nullptr, 0.0f);
    Camera camera;
    camera.position = glm::vec3(0.0f, float(p.calls.front().c[0]) / 10.0f, 3.0f);
    camera.target = glm::vec3(0.0f, 0.0f, -4.0f);
    if (!begin_surface_3d(s.plane_surface, camera)) {
        error = "begin_surface_3d: " + last_error();
        return false;
    }
    clear_surface_3d(Colour(20, 24, 40));
    int planes = 0;
    for (size_t i = 0; i < p.calls.size(); ++i) {
        const Call& c = p.calls[i];
        const auto tx = texture_call(c);
        if (c.op != TPlane) continue;
        Material m;
        m.lit = false;
        m.fog = false;
        m.cull = 2;
        m.texture = tex[i];
        // Each plane a little higher than the last: no two tie in depth.
        glm::mat4 model =
            glm::translate(glm::mat4(1.0f), glm::vec3(tx.plane_x / 10.0f, 0.002f * float(planes++),
                                                      tx.plane_z / 10.0f));
        model = glm::rotate(model, glm::radians(float(tx.plane_turn)), glm::vec3(0, 1, 0));
        draw_mesh(s.meshes[2], glm::scale(model, glm::vec3(float(tx.plane_size) / 8.0f)), m);
    }
    end_surface_3d();
    Bitmap* frame = surface_3d_bitmap(s.plane_surface);
    if (!acquire_bitmap(canvas) || !frame || !acquire_bitmap(frame)) {
        error = "acquire_bitmap: " + last_error();
        return false;
    }
    picture = test::Image(canvas_w, 2 * canvas_h);
    copy_into(canvas, picture, 0, 0);
    copy_into(frame, picture, 0, canvas_h);
    return true;
}

// ---- blooms in sequence under every blend mode ----

bool replay_blooms(const Program& p, test::Image& picture, std::string& error) {
    PassesShared& s = passes();
    if (!s.ready_bloom) {
        for (Bloom& bloom : s.blooms) {
            if (!bloom.initialise()) {
                error = "bloom: " + bloom.error();
                return false;
            }
        }
        s.ready_bloom = true;
    }
    Rng setup(p.seed, passes_base);
    Owned owned;
    // Sources of random sides, so that one bloom's targets are remade between applies.
    Bitmap* sources[bloom_sources];
    for (Bitmap*& b : sources) {
        b = owned.keep(
            create_render_target(setup.range(8, 2 * canvas_w), setup.range(8, 2 * canvas_h)));
        if (!b || !begin_render_target(b)) {
            error = "render target: " + last_error();
            return false;
        }
        clear_render_target(Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                                   uint8_t(setup.range(0, 255)), 255));
        end_render_target();
    }
    Bitmap* canvas = owned.keep(create_render_target(canvas_w, canvas_h));
    if (!canvas || !begin_render_target(canvas)) {
        error = "canvas: " + last_error();
        return false;
    }
    clear_render_target(Colour(uint8_t(setup.range(0, 255)), uint8_t(setup.range(0, 255)),
                               uint8_t(setup.range(0, 255)), 255));
    end_render_target();
    for (const Call& c : p.calls) {
        const auto bm = blooms_call(c);
        Bitmap* source = sources[bm.source];
        if (c.op == BPaint) {
            if (!begin_render_target(source)) break;
            set_blend_mode(BlendMode::Alpha);
            rectfill(screen, float(bm.x), float(bm.y), float(bm.x + bm.w / 2),
                     float(bm.y + bm.h / 2), colour_of(c));
            end_render_target();
            continue;
        }
        if (!begin_render_target(canvas)) break;
        set_blend_mode(BlendMode(bm.blend));
        if (c.op == BRect) {
            rectfill(screen, float(bm.x), float(bm.y), float(bm.x + bm.w), float(bm.y + bm.h),
                     colour_of(c));
        } else {
            Bloom& bloom = s.blooms[bm.bloom];
            bloom.set_threshold(float(bm.threshold) / 100.0f);
            bloom.set_intensity(float(bm.intensity) / 50.0f);
            bloom.set_radius(float(bm.radius) / 25.0f);
            bloom.set_downsample(bm.downsample);
            bloom.apply(source, bm.x, bm.y, bm.w, bm.h);
        }
        set_blend_mode(BlendMode::Alpha);
        end_render_target();
    }
    set_blend_mode(BlendMode::Alpha);
    if (!acquire_bitmap(canvas)) {
        error = "acquire_bitmap: " + last_error();
        return false;
    }
    picture = test::Image(canvas_w, canvas_h);
    copy_into(canvas, picture, 0, 0);
    return true;
}

}  // namespace

void generate_passes(Rng& rng, Program& p) {
    switch (p.kind) {
    case Kind::Parallel3D:
        generate_parallel(rng, p);
        break;
    case Kind::Textures:
        generate_textures(rng, p);
        break;
    default:
        generate_blooms(rng, p);
        break;
    }
}

bool replay_passes(const Program& p, test::Image& picture, std::string& error) {
    if (p.calls.empty()) {
        error = "no calls";
        return false;
    }
    switch (p.kind) {
    case Kind::Parallel3D:
        return replay_parallel(p, picture, error);
    case Kind::Textures:
        return replay_textures(p, picture, error);
    default:
        return replay_blooms(p, picture, error);
    }
}

void release_passes() {
    PassesShared& s = passes();
    for (Bloom& bloom : s.blooms) bloom.shutdown();
    for (Mesh*& m : s.meshes) {
        destroy_mesh(m);
        m = nullptr;
    }
    for (Surface3D*& surface : s.scenes) {
        destroy_surface_3d(surface);
        surface = nullptr;
    }
    destroy_surface_3d(s.plane_surface);
    s.plane_surface = nullptr;
    destroy_bitmap(s.checker);
    s.checker = nullptr;
    s.ready_3d = s.ready_bloom = false;
}

std::string describe_passes(Kind kind, const Call& c) {
    std::ostringstream o;
    const std::string col = colour_text(c);
    const auto sc = scene_call_of(c);
    const auto tx = texture_call(c);
    const auto bm = blooms_call(c);
    switch (kind) {
    case Kind::Parallel3D: {
        static const char* meshes[] = {"cube", "sphere", "plane", "patch"};
        const std::string material = col + " flags " + std::to_string(sc.flags) +
                                     " (lit 1, texture 2, fog 4, pbr 8, translucent 16)";
        o << "[threshold " << sc.threshold << ", " << sc.samples << " sample(s)] ";
        if (c.op == PGrid)
            o << sc.columns << " x " << sc.rows << " draw_mesh(" << meshes[sc.mesh] << ") from ("
              << sc.x << "/10, " << sc.height << "/1000, " << sc.z << "/10) spaced " << sc.spacing
              << "/10 turned by seed " << sc.seed << " " << material;
        else if (c.op == PInstanced)
            o << "draw_mesh_instanced(" << meshes[sc.mesh] << ") " << sc.columns * sc.rows
              << " transient instances of seed " << sc.seed << " " << material;
        else if (c.op == PLocals)
            o << "set_local_lights_3d " << 1 + sc.columns % 3 << " lights of seed " << sc.seed
              << " " << col;
        else if (c.op == PFog)
            o << "set_environment_3d fog " << sc.roughness % 40 << "/1000 " << col;
        else
            o << "update_mesh_vertices(patch, seed " << sc.seed << ")";
        break;
    }
    case Kind::Textures:
        if (c.op == TRotated)
            o << "draw_sprite_rotated_stretched(" << texture_text(texture_spec(c)) << ", " << tx.x
              << ", " << tx.y << ", " << tx.angle << "/2, " << tx.width_scale << "%, "
              << tx.height_scale << "%)";
        else if (c.op == TStretched)
            o << "draw_sprite_stretched(" << texture_text(texture_spec(c)) << ", " << tx.x << ", "
              << tx.y << ", " << tx.width_scale << "%, " << tx.height_scale << "%)";
        else
            o << "draw_mesh(plane of " << texture_text(texture_spec(c)) << ") at (" << tx.plane_x
              << ", " << tx.plane_z << ")/10 turned " << tx.plane_turn << " size " << tx.plane_size
              << "/10, camera " << int(c.c[0]) << "/10 up";
        break;
    default:
        if (c.op == BPaint)
            o << "rectfill(source " << bm.source << ", " << bm.x << ", " << bm.y << ", "
              << bm.x + bm.w / 2 << ", " << bm.y + bm.h / 2 << ", " << col << ")";
        else if (c.op == BRect)
            o << "set_blend_mode(" << blend_names[bm.blend] << "); rectfill(canvas, " << bm.x
              << ", " << bm.y << ", " << bm.x + bm.w << ", " << bm.y + bm.h << ", " << col << ")";
        else
            o << "set_blend_mode(" << blend_names[bm.blend] << "); bloom " << bm.bloom
              << " threshold " << bm.threshold << "% intensity " << bm.intensity << "/50 radius "
              << bm.radius << "/25 downsample " << bm.downsample << ": apply(source " << bm.source
              << ", " << bm.x << ", " << bm.y << ", " << bm.w << ", " << bm.h
              << ") into the canvas";
        break;
    }
    return o.str();
}

}  // namespace tv::differential
