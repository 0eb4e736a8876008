// gltf_clips.cpp: glTF skins and animations, each channel checked before it becomes a clip.
#include "assets/gltf_loader.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace tv::detail {
namespace {

bool finite_float(double v) { return std::isfinite(v) && std::fabs(v) <= double(FLT_MAX); }

}  // namespace

void load_gltf_skins(Model& model, const Gltf& gltf) {
    json_walk(gltf_collection(gltf, "skins"), [&](const Json& s) {
        ModelSkin skin;
        skin.name = json_value_string(s, "name", std::string());
        json_walk(json_value(s, "joints", json_empty_array()), [&](const Json& j) {
            if (!j.is_number()) (void)j.get<double>();  // the library's type error
            const int v = json_int(j);
            // A joint out of range becomes node 0 instead of being dropped, so joint k still pairs
            // with matrix k.
            skin.joints.push_back(v >= 0 && static_cast<size_t>(v) < model.nodes.size() ? v : 0);
        });
        // Identity matrices stay in place when the accessor is absent, unreadable, not a 4x4
        // matrix or too short.
        skin.inverse_bind_matrices.assign(skin.joints.size(), glm::mat4(1.0f));
        if (s.contains("inverseBindMatrices")) {
            std::vector<double> values;
            int comps = 0;
            const size_t need = 16 * skin.joints.size();
            // Values are column by column, as glm stores them: element 13 goes to [3][1], the y
            // translation. Extra matrices are ignored.
            if (read_accessor(gltf, json_int(s["inverseBindMatrices"]), values, comps) &&
                comps == 16 && values.size() >= need && !skin.joints.empty())
                for (size_t k = 0; k < skin.joints.size(); ++k)
                    for (int e = 0; e < 16; ++e)
                        skin.inverse_bind_matrices[k][e / 4][e % 4] =
                            static_cast<float>(values[k * 16 + size_t(e)]);
        }
        model.skins.push_back(std::move(skin));
    });
}

void load_gltf_clips(Model& model, const Gltf& gltf) {
    size_t position = 0;
    json_walk(gltf_collection(gltf, "animations"), [&](const Json& anim) {
        ModelClip clip;
        // The counter advances for named animations too, so an unnamed third one is always
        // "animation2".
        clip.name = json_value_string(anim, "name", "animation" + std::to_string(position++));
        const Json& samplers = json_value(anim, "samplers", json_empty_array());
        const Json& channels = json_value(anim, "channels", json_empty_array());
        json_walk(channels, [&](const Json& ch) {
            const Json& target = json_value(ch, "target", json_empty_object());
            if (!target.is_object()) (void)target.value("node", 0);  // the library's type error
            const int node = json_value_int(target, "node", -1);
            const std::string path = json_value_string(target, "path", std::string());
            const int sampler = json_value_int(ch, "sampler", -1);
            // A channel without a usable node has nothing to move and is skipped without a
            // diagnostic.
            if (node < 0 || static_cast<size_t>(node) >= model.nodes.size()) return;
            int path_id = -1;
            if (path == "translation") path_id = 0;
            if (path == "rotation") path_id = 1;
            if (path == "scale") path_id = 2;
            if (path_id < 0) {
                model.diagnostics.push_back(
                    clip.name + ": " + path + " channel left out: " +
                    (path == "weights" ? "morph-target weights are not animated"
                                       : "only translation, rotation and scale are animated"));
                return;
            }
            if (!json_valid_index(samplers, sampler)) return;
            const Json& s = json_item(samplers, sampler);
            if (!s.is_object()) (void)s.value("interpolation", 0);
            const std::string interp = json_value_string(s, "interpolation", "LINEAR");
            // An unknown interpolation name is treated as linear.
            const int interpolation = interp == "STEP" ? 1 : interp == "CUBICSPLINE" ? 2 : 0;
            const int width = path_id == 1 ? 4 : 3;
            // A cubic key holds an in-tangent, a value and an out-tangent: 12 numbers for a
            // rotation, 9 for a translation or scale.
            const size_t per_key = size_t(interpolation == 2 ? 3 * width : width);

            std::vector<double> times, values;
            int tc = 0, vc = 0;
            bool ok = read_accessor(gltf, json_value_int(s, "input", -1), times, tc) && tc == 1 &&
                      read_accessor(gltf, json_value_int(s, "output", -1), values, vc) &&
                      vc == width && !times.empty() && values.size() == times.size() * per_key;
            // Equal neighbouring times are accepted; a time that goes back rejects the channel.
            for (size_t i = 0; ok && i < times.size(); ++i)
                ok = finite_float(times[i]) && (i == 0 || times[i] >= times[i - 1]);
            for (size_t i = 0; ok && i < values.size(); ++i) ok = finite_float(values[i]);
            if (!ok) {
                model.diagnostics.push_back(clip.name + ": invalid " + path + " channel");
                return;
            }
            ModelChannel c;
            c.node = node;
            c.path = path_id;
            c.interpolation = interpolation;
            c.times.assign(times.begin(), times.end());
            c.values.assign(values.begin(), values.end());
            // The times are non-empty and in order, so the last is the channel's end; the clip
            // lasts as long as its longest channel.
            clip.duration = std::max(clip.duration, c.times.back());
            clip.channels.push_back(std::move(c));
        });
        // A clip left without channels is dropped, so clip positions can differ from the
        // document's animation indices.
        if (!clip.channels.empty()) model.clips.push_back(std::move(clip));
    });
}

}  // namespace tv::detail
