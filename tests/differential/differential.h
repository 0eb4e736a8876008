// differential.h: seeded random programs through the public interface (2D, 3D and compute), their
// text, and their replay on the open display into one picture each.
#pragma once

#include "support/image_compare.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct _TTF_Font TTF_Font;

namespace tv {
struct Bitmap;
struct InstanceData3D;
class Shader;
}  // namespace tv

namespace tv::differential {

// splitmix64: the same stream on every machine and standard library. `base` keeps the
// generator's and the replay's streams apart for the same seed.
struct Rng {
    uint64_t state;
    Rng(uint64_t seed, uint64_t base) : state(base) {
        state ^= seed;
        state = next();  // neighbouring seeds start far apart
    }
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int range(int lo, int hi) { return lo + int(next() % uint64_t(hi - lo + 1)); }
    bool chance(int percent) { return range(0, 99) < percent; }
};

// The kinds of program, from the table in differential_kinds.def.
enum class Kind {
#define KIND(id, ...) id,
#include "differential/differential_kinds.def"
#undef KIND
};
constexpr Kind all_kinds[] = {
#define KIND(id, ...) Kind::id,
#include "differential/differential_kinds.def"
#undef KIND
};

const char* kind_name(Kind kind);
bool parse_kind(const std::string& name, Kind& kind);

// The calls of each kind.
enum Op2 {
    Clear,
    Rect,
    Outline,
    Line,
    Tri,
    Circle,
    Points,
    Sprite,
    Blit,
    Poke,
    Text,
    Blend,
    Clip,
    NoClip,
    Bind,
    op2_count
};
enum Op3 { Camera3, Light3, Locals3, Env3, Sky3, Mesh3, Instanced3, Shadow3, Post3, op3_count };
enum OpC { Upload, Affine, Add, Length, Reduce, StoreImage, opc_count };
constexpr int compute_buffers = 3;

// One call: what it is and its parameters; the meaning of a[] depends on op, and is named by
// the call's view (differential_calls.h, or the kind's own file).
struct Call {
    int op = 0;
    int a[12] = {};
    uint8_t c[4] = {0, 0, 0, 255};
    std::string text;
};

struct Program {
    Kind kind = Kind::Flat2D;
    uint64_t seed = 0;
    // 2D only: every call is one the memory path draws as the GPU does, so the program also
    // runs on a memory bitmap.
    bool memory = false;
    // Screen only: the window's width and height and the logical ones (0: none) it opens with.
    int display[4] = {0, 0, 0, 0};
    std::vector<Call> calls;
};

// Programs written out by hand instead of seeded: numbered 1 .. count(), each with a name and
// compared only on the backends it accepts.
struct Numbering {
    int (*count)();
    std::string (*name)(uint64_t number);
    bool (*compares)(uint64_t number, const std::string& backend);
};

enum class Tolerance { Exact, Shaded };

// One kind: everything the driver, the replay and the text need of it.
struct KindRow {
    Kind kind;
    const char* name;
    void (*generate)(Rng& rng, Program& program);
    // `memory` set replays a memory-path program onto a memory bitmap instead.
    bool (*replay)(const Program& program, bool memory, test::Image& picture, std::string& error);
    std::string (*describe)(Kind kind, const Call& call, bool memory);
    Tolerance tolerance;
    const Numbering* numbering;  // null: seeded
};
const KindRow& kind_row(Kind kind);
// The kinds' names, as --kind takes them, separated by `separator`.
std::string kind_names(const char* separator);

Program generate(Kind kind, uint64_t seed);
// Opaque, or (unless `opaque`) now and then half, clear or any alpha.
void random_colour_2d(Rng& rng, Call& call, bool opaque);
// An index below count, each drawn in proportion to its weight.
int pick_op(Rng& rng, const int* weights, int count);
// The calls both 2D kinds make alike (Clear, Rect, Blit, Poke, Text, Blend, Clip, NoClip, Bind)
// for a destination of w x h, `memory` keeping to what the memory path draws as the GPU does;
// false for the others.
bool generate_common_2d(Rng& rng, Call& call, int w, int h, bool memory);
// A small opaque rectangle inside w x h to end a 2D program, so that one ending in a clear still
// shows more than one colour.
Call last_rect(Rng& rng, int w, int h);
// A random colour whose alpha is opaque in `opaque_percent` of calls, else at least min_alpha.
void random_colour_fx(Rng& rng, Call& call, int min_alpha, int opaque_percent);
// The 2D, 3D and compute kinds of differential_programs.cpp and differential_replay.cpp.
void generate_2d(Rng& rng, Program& program);
void generate_3d(Rng& rng, Program& program);
void generate_compute(Rng& rng, Program& program);
bool replay_2d(const Program& program, bool memory, test::Image& picture, std::string& error);
bool replay_3d(const Program& program, test::Image& picture, std::string& error);
bool replay_compute(const Program& program, test::Image& picture, std::string& error);
std::string describe_3d(const Call& call);
std::string describe_compute(const Call& call);
// The kinds of differential_fx.cpp: their calls, replay and text.
void generate_fx(Rng& rng, Program& program);
bool replay_fx(const Program& program, test::Image& picture, std::string& error);
std::string describe_fx(Kind kind, const Call& call);
void release_fx();
// The kinds of differential_passes.cpp.
void generate_passes(Rng& rng, Program& program);
bool replay_passes(const Program& program, test::Image& picture, std::string& error);
std::string describe_passes(Kind kind, const Call& call);
void release_passes();
// The screen kind of differential_screen.cpp.
void generate_screen(Rng& rng, Program& program);
bool replay_screen(const Program& program, test::Image& picture, std::string& error);
std::string describe_screen(const Call& call);
// The fixed kind of differential_fixed.cpp: its programs are numbered 1 .. fixed_count(), each
// compared on the backends it names.
int fixed_count();
bool fixed_compares(uint64_t number, const std::string& backend);
std::string fixed_name(uint64_t number);
void generate_fixed(Program& program);
bool replay_fixed(const Program& program, test::Image& picture, std::string& error);
std::string describe_fixed(const Call& call);
// The program with only the calls at the given indices, in order.
Program subset(const Program& program, const std::vector<int>& keep);
// One line per call, as the public calls it makes.
std::string describe(const Program& program);
std::string describe_call(Kind kind, const Call& call, bool memory);

// ---- what the replays share ----

// The bitmaps the 2D kinds draw from: two memory bitmaps of random texels (a memory program's
// second opaque, its first opaque or clear) and two render targets (none in a memory program).
constexpr int sprite_w[2] = {16, 12}, sprite_h[2] = {16, 8};
constexpr int target_w[2] = {48, 64}, target_h[2] = {40, 32};

// The bitmaps a replay makes, destroyed when it ends.
struct Owned {
    std::vector<Bitmap*> bitmaps;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned();
    Bitmap* keep(Bitmap* b);
    void drop(Bitmap* b);  // destroyed now
};
// The bitmaps above and the colour the destination starts as, from the replay's stream.
bool make_2d_sources(Rng& setup, Owned& owned, bool memory_program, Bitmap* sprites[2],
                     Colour& base, Bitmap* targets[2], std::string& error);
Colour colour_of(const Call& call);
// b's memory copy into the picture with its top left at (x0, y0), cut at the picture's edges.
void copy_into(const Bitmap* b, test::Image& picture, int x0, int y0);
// One of the 2D calls both 2D kinds make (Clear to NoClip, Bind aside) into dst. Sprite takes
// sources[a[0]] (null: nothing is drawn), Blit and Poke the first two; `blend` is the mode set.
void draw_2d(const Call& call, Bitmap* dst, Bitmap* const* sources, BlendMode& blend,
             TTF_Font* font);
// Instances turned about y and coloured at random, each within [x_lo, x_hi] and [z_lo, z_hi]
// tenths of a metre across and [0, y_hi] thousandths up.
void random_instances(Rng& rng, std::vector<InstanceData3D>& list, int x_lo, int x_hi, int y_hi,
                      int z_lo, int z_hi);
// A call's colour as the constructor that makes it.
std::string colour_text(const Call& call);
// Its text, with `dst` and the names of the sources.
std::string describe_2d(const Call& call, const char* dst);

// The program kept for the process under `key`, built by `load` the first time it is asked
// for; null, with "<what>: " and the reason, when it does not build.
const Shader* kept_program(const std::string& key, const std::function<bool(Shader&)>& load,
                           const char* what, std::string& error);

// Replays the program on the open display; `memory` set replays a memory-path program onto a
// memory bitmap instead. False, with the reason, when the program could not be set up.
bool replay(const Program& program, bool memory, test::Image& picture, std::string& error);

// Frees what the replays keep for the whole process (programs, bloom).
void release_shared();

// How two pictures of one program compare: 2D and compute exactly, 3D within the stated
// tolerance.
struct Difference {
    long pixels = 0;  // pixels whose largest channel difference is above the kind's allowance
    long total = 0;   // pixels of the picture
    int max = 0;      // largest channel difference
    double mean = 0;  // mean absolute channel difference
    bool same_size = true;
};
Difference compare(Kind kind, const test::Image& a, const test::Image& b);
bool agrees(Kind kind, const Difference& d);
std::string tolerance_text(Kind kind);

}  // namespace tv::differential
