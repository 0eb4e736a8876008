// differential_text.cpp: the text of the 2D, 3D and compute calls, one line each, as the public
// calls they make.
#include "differential/differential_calls.h"

#include <sstream>

namespace tv::differential {

// Prints the four entries of c.c in stored order as decimal numbers. Both describe_2d and
// describe_3d build their colour text here once, before they look at the op.
std::string colour_text(const Call& c) {
    return "Colour(" + std::to_string(c.c[0]) + ", " + std::to_string(c.c[1]) + ", " +
           std::to_string(c.c[2]) + ", " + std::to_string(c.c[3]) + ")";
}

// Operands are decoded by the matching _2d helper for each op; only the op, the colour and the
// string of a Text call are read straight from c. dst is the printed name of the destination and
// appears just in the cases that write it out: Points, Sprite, Poke and Text leave it out. An op
// with no case gives "?".
std::string describe_2d(const Call& c, const char* dst) {
    std::ostringstream o;
    const std::string col = colour_text(c);
    switch (c.op) {
    case Clear:
        o << "clear_to_colour(" << dst << ", " << col << ")";
        break;
    case Rect: {
        const auto r = shape_2d(c);
        o << "rectfill(" << dst << ", " << listed(r.x1, r.y1, r.x2, r.y2) << ", " << col << ")";
        break;
    }
    case Outline:
    case Line: {
        const auto l = shape_2d(c);
        // Both ops decode to the same four coordinates and a thickness, so the op only picks the
        // name. A thickness of 1 adds the blend mode suffix, while a thickness of 3 ends at the
        // closing bracket.
        o << (c.op == Line ? "line(" : "rect(") << dst << ", " << listed(l.x1, l.y1, l.x2, l.y2)
          << ", " << col << ", " << l.thickness << ")"
          << (l.thickness == 1 ? " under BlendMode::Alpha" : "");
        break;
    }
    case Tri:
        o << "trianglefill(" << dst;
        // The corners are whole numbers of sixteenths, printed with their divisor so that no
        // precision is lost: a stored 24 reads 24/16.0, which is 1.5.
        for (int k = 0; k < 6; ++k) o << ", " << triangle_2d(c).corners[k] << "/16.0";
        o << ", " << col << ")";
        break;
    case Circle: {
        const auto k = circle_2d(c);
        o << "circlefill(" << dst << ", " << listed(k.x, k.y, k.radius) << ", " << col << ")";
        break;
    }
    case Points: {
        const auto p = points_2d(c);
        o << (p.putpixel ? "putpixel" : "draw_points") << " at";
        // xy is a flat list of pairs, so point 2 is found at xy[4] and xy[5].
        for (int k = 0; k < p.count; ++k)
            o << " (" << p.xy[2 * k] << ", " << p.xy[2 * k + 1] << ")";
        o << " " << col;
        break;
    }
    case Sprite: {
        // Indexed by sp.variant, so the order must match its values 0 to 6. The tests on the
        // variant below rely on the same numbering.
        static const char* names[] = {"draw_sprite",
                                      "draw_sprite_h_flip",
                                      "draw_sprite_v_flip",
                                      "draw_sprite_ex (tinted)",
                                      "draw_sprite_stretched (x2)",
                                      "draw_sprite_rotated",
                                      "draw_sprite_region_flipped (diagonal)"};
        // Indexed by sp.source, 0 to 5, in this order.
        static const char* sources[] = {"bitmap 0", "bitmap 1", "target 0",
                                        "target 1", "grabbed",  "snapshot"};
        const auto sp = sprite_2d(c);
        o << names[sp.variant] << "(" << sources[sp.source] << ", " << sp.x << ", " << sp.y << ")";
        // Variants 5 and 6 carry a turn and variants 3 and 6 a colour, so the diagonal region
        // flip, variant 6, prints both.
        if (sp.variant >= 5) o << " turn/flips " << sp.turn;
        if (sp.variant == 3 || sp.variant == 6) o << " " << col;
        break;
    }
    case Blit: {
        const auto b = blit_2d(c);
        o << (b.masked ? "masked_blit" : "blit") << "(bitmap " << b.source << ", " << dst << ", "
          << listed(b.sx, b.sy, b.dx, b.dy, b.w, b.h) << ")";
        break;
    }
    case Poke: {
        const auto k = poke_2d(c);
        // A Poke changes a source bitmap rather than dst. A rectangle value of 0 fills the whole
        // bitmap; other values fill just the decoded corners.
        if (k.rectangle == 0)
            o << "clear_to_colour(bitmap " << k.source << ", " << col << ")";
        else
            o << "rectfill(bitmap " << k.source << ", " << listed(k.x1, k.y1, k.x2, k.y2) << ", "
              << col << ")";
        break;
    }
    case Text: {
        const auto t = text_2d(c);
        o << "textout(font, " << t.x << ", " << t.y << ", " << col << ", \"" << c.text << "\")";
        break;
    }
    case Blend: {
        const int mode = blend_2d(c).mode;
        // Mode 5 is printed as 9 and other modes unchanged: 4 gives set_blend_mode(4), 5 gives
        // set_blend_mode(9).
        o << "set_blend_mode(" << (mode == 5 ? 9 : mode) << ")";
        break;
    }
    case Clip: {
        const auto k = clip_2d(c);
        o << "set_clip_rect(" << listed(k.x, k.y, k.w, k.h) << ")";
        break;
    }
    case NoClip:
        o << "clear_clip_rect()";
        break;
    case Bind: {
        const int target = bind_2d(c).target;
        // Target 0 stands for the canvas, so the numbered targets are shifted by one: a decoded 1
        // prints "target 0", the same name the Sprite case uses.
        o << (target ? "draw into target " + std::to_string(target - 1)
                     : std::string("draw into the canvas"));
        break;
    }
    default:
        o << "?";
        break;
    }
    return o.str();
}

// The kind selects the table row and is also handed on, so a describe function shared by several
// rows can still tell which one it serves.
std::string describe_call(Kind kind, const Call& c, bool memory) {
    return kind_row(kind).describe(kind, c, memory);
}

// Scaled integers are printed undivided with the divisor beside them: an eye_x of 25 inside
// "(...)/10" means 2.5.
std::string describe_3d(const Call& c) {
    std::ostringstream o;
    const std::string col = colour_text(c);
    static const char* meshes[] = {"cube", "sphere", "plane"};
    // Built only when a mesh case calls it. The flags are a sum of the values named in the text,
    // so 5 means lit and fog.
    auto material = [&] {
        const auto m = material_3d(c);
        std::ostringstream t;
        t << col << " flags " << m.flags << " (lit 1, texture 2, fog 4, pbr 8, emissive 16)"
          << " cull " << m.cull << " blend " << m.blend << " metallic " << m.metallic
          << "% roughness " << m.roughness << "% cut-off " << m.cutoff << "%";
        return t.str();
    };
    switch (c.op) {
    case Camera3: {
        const auto k = camera_3d(c);
        o << "camera at (" << listed(k.eye_x, k.eye_y, k.eye_z) << ")/10 looking at ("
          << listed(k.at_x, k.at_y, k.at_z) << ")/10, fov " << k.fov;
        break;
    }
    case Light3: {
        const auto k = light_3d(c);
        o << "set_light_3d direction (" << listed(k.x, k.y, k.z) << ")/10 ambient " << k.ambient
          << "% " << col;
        break;
    }
    case Locals3: {
        const auto k = locals_3d(c);
        std::string at;
        // xyz holds three numbers per light, so two lights give six. The separator goes before
        // each number except the first, and a count of 0 leaves the brackets empty.
        for (int n = 0; n < 3 * k.count; ++n) at += (n ? ", " : "") + std::to_string(k.xyz[n]);
        o << "set_local_lights_3d " << k.count << (k.spot ? " spot" : " point") << " lights at ("
          << at << ")/10 intensity " << k.intensity << "/10 " << col;
        break;
    }
    case Env3: {
        const auto k = env_3d(c);
        o << "set_environment_3d fog " << k.fog << "/1000 atmospheric " << k.atmospheric
          << " zenith (" << listed(k.zenith[0], k.zenith[1], k.zenith[2]) << ") horizon ("
          << listed(k.horizon[0], k.horizon[1], k.horizon[2]) << ") fog " << col;
        break;
    }
    case Sky3:
        o << "draw_sky_3d()";
        break;
    case Mesh3: {
        const auto k = mesh_3d(c);
        // The height uses a finer unit than the other two axes: y is in thousandths, x and z in
        // tenths, so 0.5 is 500 in y but 5 in x.
        o << "draw_mesh(" << meshes[k.mesh] << ") at (" << k.x << "/10, " << k.y << "/1000, " << k.z
          << "/10) turned " << k.turn << " scale " << k.scale << "% " << material();
        break;
    }
    case Instanced3: {
        const auto k = instanced_3d(c);
        o << "draw_mesh_instanced(" << meshes[k.mesh] << ") " << k.count << " instances of seed "
          << k.seed << (k.buffer ? " from a buffer " : " transient ") << material();
        break;
    }
    case Shadow3:
        o << "shadow pass of the lit opaque draws, bias " << shadow_3d(c).bias << "/10000";
        break;
    case Post3: {
        static const char* posts[] = {"bloom", "greyscale",       "vignette",
                                      "tint",  "two-texture mix", "wave"};
        const auto k = post_3d(c);
        o << "post " << posts[k.effect] << " (" << listed(k.amounts[0], k.amounts[1], k.amounts[2])
          << ")";
        break;
    }
    default:
        o << "?";
        break;
    }
    return o.str();
}

// There is no switch here: c.op itself indexes the names, so their order must follow the op values
// from 0. k.local is likewise an index into compute_local_sizes, not the size printed.
std::string describe_compute(const Call& c) {
    static const char* ops[] = {"upload", "affine", "add", "length", "reduce", "store image"};
    const auto k = compute_call(c);
    std::ostringstream o;
    o << ops[c.op] << " buffers " << k.a << ", " << k.b << " params " << k.p << ", " << k.q
      << " local size " << compute_local_sizes[k.local] << " data seed " << k.data_seed;
    return o.str();
}

}  // namespace tv::differential
