// differential_calls.h: named views over a call's parameters, one per call kind. A view's
// fields are references into Call::a, so a call is still stored, copied, shrunk and written out
// as before; the generator writes through a view, the replay and the text read through one.
#pragma once

#include "differential/differential.h"

#include <string>
#include <type_traits>

namespace tv::differential {

// int for a call being written, const int for one being read.
template <class C> using ParamOf = std::conditional_t<std::is_const_v<C>, const int, int>;

// The values as a call's text lists them: "1, 2, 3".
template <class... T> std::string listed(const T&... values) {
    std::string s;
    ((s += (s.empty() ? "" : ", ") + std::to_string(values)), ...);
    return s;
}

// ---- 2D ----

// Rect, Outline and Line: the corners (a line's ends) and the thickness (1 for Rect).
template <class I> struct ShapeCall { I &x1, &y1, &x2, &y2, &thickness; };
template <class C> ShapeCall<ParamOf<C>> shape_2d(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4]};
}

// Tri: three corners in sixteenths of a pixel, x then y.
template <class I> struct TriangleCall {
    I* corners;  // 6
};
template <class C> TriangleCall<ParamOf<C>> triangle_2d(C& c) { return {c.a}; }

template <class I> struct CircleCall { I &x, &y, &radius; };
template <class C> CircleCall<ParamOf<C>> circle_2d(C& c) { return {c.a[0], c.a[1], c.a[2]}; }

// Points: up to five, each x then y; putpixel set draws each with putpixel, else draw_points.
template <class I> struct PointsCall {
    I& count;
    I* xy;  // 2 * count
    I& putpixel;
};
template <class C> PointsCall<ParamOf<C>> points_2d(C& c) { return {c.a[0], c.a + 1, c.a[11]}; }
constexpr int max_points_2d = 5;

// Sprite: the source (the memory bitmaps, then the targets, then what a kind adds), its place,
// which of the sprite calls draws it and the quarter turns or flips the last two take.
template <class I> struct SpriteCall { I &source, &x, &y, &variant, &turn; };
template <class C> SpriteCall<ParamOf<C>> sprite_2d(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4]};
}

// Blit: from memory bitmap `source` at (sx, sy) to (dx, dy), w x h, masked or plain.
template <class I> struct BlitCall { I &source, &sx, &sy, &dx, &dy, &w, &h, &masked; };
template <class C> BlitCall<ParamOf<C>> blit_2d(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5], c.a[6], c.a[7]};
}

// Poke: memory bitmap `source` cleared (rectangle 0) or a rectangle filled in it.
template <class I> struct PokeCall { I &source, &rectangle, &x1, &y1, &x2, &y2; };
template <class C> PokeCall<ParamOf<C>> poke_2d(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5]};
}

// Text: where Call::text is written.
template <class I> struct TextCall { I &x, &y; };
template <class C> TextCall<ParamOf<C>> text_2d(C& c) { return {c.a[0], c.a[1]}; }

// Blend: the mode, 5 standing for one past the last.
template <class I> struct BlendCall { I& mode; };
template <class C> BlendCall<ParamOf<C>> blend_2d(C& c) { return {c.a[0]}; }

// Clip: the clip rectangle as set_clip_rect takes it.
template <class I> struct ClipCall { I &x, &y, &w, &h; };
template <class C> ClipCall<ParamOf<C>> clip_2d(C& c) { return {c.a[0], c.a[1], c.a[2], c.a[3]}; }

// Bind: 0 the canvas (or screen), n target n - 1.
template <class I> struct BindCall { I& target; };
template <class C> BindCall<ParamOf<C>> bind_2d(C& c) { return {c.a[0]}; }

// ---- 3D ----

// Camera3: the eye and the point looked at, in decimetres, and the field of view in degrees.
template <class I> struct CameraCall { I &eye_x, &eye_y, &eye_z, &at_x, &at_y, &at_z, &fov; };
template <class C> CameraCall<ParamOf<C>> camera_3d(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5], c.a[6]};
}

// Light3: the direction in tenths and the ambient share in percent (its colour is the call's).
template <class I> struct LightCall { I &x, &y, &z, &ambient; };
template <class C> LightCall<ParamOf<C>> light_3d(C& c) { return {c.a[0], c.a[1], c.a[2], c.a[3]}; }

// Locals3: up to three lights at x, y, z decimetres each, spot or point, of one intensity in
// tenths.
template <class I> struct LocalsCall {
    I& count;
    I* xyz;  // 3 * count
    I &spot, &intensity;
};
template <class C> LocalsCall<ParamOf<C>> locals_3d(C& c) {
    return {c.a[0], c.a + 1, c.a[10], c.a[11]};
}
constexpr int max_locals_3d = 3;

// Env3: fog per metre in thousandths, atmospheric or not, the zenith's and the horizon's
// colours (the fog's is the call's).
template <class I> struct EnvCall {
    I &fog, &atmospheric;
    I* zenith;   // 3
    I* horizon;  // 3
};
template <class C> EnvCall<ParamOf<C>> env_3d(C& c) { return {c.a[0], c.a[1], c.a + 2, c.a + 5}; }

// The material of Mesh3 and Instanced3: flags (lit 1, texture 2, fog 4, pbr 8, emissive 16),
// cull, blend (opaque, alpha, additive), and metallic, roughness and cut-off in percent.
template <class I> struct MaterialCall { I &flags, &cull, &blend, &metallic, &roughness, &cutoff; };
template <class C> MaterialCall<ParamOf<C>> material_3d(C& c) {
    return {c.a[6], c.a[7], c.a[8], c.a[9], c.a[10], c.a[11]};
}

// Mesh3: the mesh (cube, sphere, plane) at x, z decimetres and y thousandths, turned in degrees,
// scaled in percent.
template <class I> struct MeshCall { I &mesh, &x, &y, &z, &turn, &scale; };
template <class C> MeshCall<ParamOf<C>> mesh_3d(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5]};
}

// Instanced3: the mesh, how many instances, their placement seed, from a persistent buffer or
// transient.
template <class I> struct InstancedCall { I &mesh, &count, &seed, &buffer; };
template <class C> InstancedCall<ParamOf<C>> instanced_3d(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3]};
}

// Shadow3: the depth bias in ten-thousandths.
template <class I> struct ShadowCall { I& bias; };
template <class C> ShadowCall<ParamOf<C>> shadow_3d(C& c) { return {c.a[0]}; }

// Post3: the effect (bloom, greyscale, vignette, tint, two-texture mix, wave) and three amounts.
template <class I> struct PostCall {
    I& effect;
    I* amounts;  // 3
};
template <class C> PostCall<ParamOf<C>> post_3d(C& c) { return {c.a[0], c.a + 1}; }

// ---- compute ----

// Every compute call: buffers a and b, two parameters, the local size's index and the seed of
// the data it uploads.
template <class I> struct ComputeCall { I &a, &b, &p, &q, &local, &data_seed; };
constexpr int compute_local_sizes[4] = {1, 32, 64, 256};
template <class C> ComputeCall<ParamOf<C>> compute_call(C& c) {
    return {c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5]};
}

}  // namespace tv::differential
