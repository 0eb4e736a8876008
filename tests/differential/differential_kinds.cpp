// differential_kinds.cpp: the table of kinds, built from differential_kinds.def, and the entry
// points of each kind in the form its row takes.
#include "differential/differential.h"

namespace tv::differential {

namespace {

void generate_fixed_kind(Rng&, Program& p) { generate_fixed(p); }

bool replay_3d_kind(const Program& p, bool, test::Image& picture, std::string& error) {
    return replay_3d(p, picture, error);
}
bool replay_compute_kind(const Program& p, bool, test::Image& picture, std::string& error) {
    return replay_compute(p, picture, error);
}
bool replay_fx_kind(const Program& p, bool, test::Image& picture, std::string& error) {
    return replay_fx(p, picture, error);
}
bool replay_screen_kind(const Program& p, bool, test::Image& picture, std::string& error) {
    return replay_screen(p, picture, error);
}
bool replay_passes_kind(const Program& p, bool, test::Image& picture, std::string& error) {
    return replay_passes(p, picture, error);
}
bool replay_fixed_kind(const Program& p, bool, test::Image& picture, std::string& error) {
    return replay_fixed(p, picture, error);
}

std::string describe_2d_call(Kind, const Call& c, bool memory) {
    return describe_2d(c, memory ? "dst" : "screen");
}
std::string describe_3d_call(Kind, const Call& c, bool) { return describe_3d(c); }
std::string describe_compute_call(Kind, const Call& c, bool) { return describe_compute(c); }
std::string describe_fx_call(Kind kind, const Call& c, bool) { return describe_fx(kind, c); }
std::string describe_screen_call(Kind, const Call& c, bool) { return describe_screen(c); }
std::string describe_passes_call(Kind kind, const Call& c, bool) {
    return describe_passes(kind, c);
}
std::string describe_fixed_call(Kind, const Call& c, bool) { return describe_fixed(c); }

const Numbering fixed_numbering = {fixed_count, fixed_name, fixed_compares};

constexpr Tolerance Exact = Tolerance::Exact, Shaded = Tolerance::Shaded;

const KindRow rows[] = {
#define KIND(id, name, generate, replay, describe, tolerance, numbering)                           \
    {Kind::id, name, generate, replay, describe, tolerance, numbering},
#include "differential/differential_kinds.def"
#undef KIND
};
constexpr size_t kind_count = sizeof(all_kinds) / sizeof(all_kinds[0]);
static_assert(sizeof(rows) / sizeof(rows[0]) == kind_count, "one row per kind");

}  // namespace

const KindRow& kind_row(Kind kind) { return rows[size_t(kind) < kind_count ? size_t(kind) : 0]; }

const char* kind_name(Kind kind) { return kind_row(kind).name; }

bool parse_kind(const std::string& name, Kind& kind) {
    for (const KindRow& row : rows) {
        if (name == row.name) {
            kind = row.kind;
            return true;
        }
    }
    return false;
}

std::string kind_names(const char* separator) {
    std::string names;
    for (const KindRow& row : rows)
        names += (names.empty() ? "" : separator) + std::string(row.name);
    return names;
}

}  // namespace tv::differential
