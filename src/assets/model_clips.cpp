// model_clips.cpp: clip sampling, playback, pose reset and part matrices from nodes.
#include "assets/model_clips.h"

#include "core/error_internal.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tv {
namespace {

// Turns keyframe clips into node poses and carries the result on to part transforms and skinned
// meshes. Sampling reduces the requested time to the clip's range, evaluates the usable channels
// into their nodes, and only then recomputes part matrices and skinning, because both read the
// finished node pose. Playback is a thin layer on top: its clock, speed, loop flag and active clip
// live in the Model, and an active clip of -1 means nothing is playing. Starting a clip samples it
// at once, and each update moves the clock and samples again.
bool valid_clip(const Model* model, int clip) {
    return model && clip >= 0 && static_cast<size_t>(clip) < model->clips.size();
}

// The negated test also catches a NaN length, so a zero or broken quaternion becomes the identity
// instead of spreading NaN into the matrices.
glm::quat normalised(glm::quat q) {
    const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!(len > 0.0f) || !std::isfinite(len)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return glm::quat(q.w / len, q.x / len, q.y / len, q.z / len);
}

// Effective sampling time within [0, d].
float clip_local_time(float time, float d, bool loop) {
    // fmod keeps the sign of its input, so negative times are shifted up: with d = 2, a time of
    // -0.5 becomes 1.5. A time of exactly 2 becomes 0, the start of the clip.
    if (loop && d > 0.0f) {
        if (!std::isfinite(time)) return 0.0f;
        float t = std::fmod(time, d);
        if (t < 0.0f) t += d;
        return t;
    }
    if (!std::isfinite(time)) return std::min(d, 0.0f);
    return std::min(d, std::max(0.0f, time));
}

// Values of one key: for CUBICSPLINE the value element of its three groups.
const float* key_value(const ModelChannel& ch, size_t key, size_t c) {
    // A cubic key stores in-tangent, value, out-tangent, each c floats long. For c = 3, key 2
    // begins at 2 * 9 = 18 and its value at 21.
    const size_t stride = ch.interpolation == 2 ? 3 * c : c;
    return ch.values.data() + key * stride + (ch.interpolation == 2 ? c : 0);
}

// Expects a channel that passed channel_usable, since it reads the first and last key unchecked.
// Writes four floats for a rotation (path 1) and three otherwise, leaving out[3] as the caller set
// it.
void sample_channel(const ModelChannel& ch, float t, float out[4]) {
    const size_t c = ch.path == 1 ? 4 : 3;
    const size_t n = ch.times.size();
    const float* v = nullptr;
    // Times outside the keys hold the end values. This also keeps k between 1 and n - 1 below, so
    // both neighbouring keys exist.
    if (n == 1 || t <= ch.times.front()) {
        v = key_value(ch, 0, c);
    } else if (t >= ch.times.back()) {
        v = key_value(ch, n - 1, c);
    } else {
        // upper_bound finds the first key strictly later than t, so k - 1 is the key at or before
        // it. With keys at 0, 1, 2 and t = 1, k is 2 and u is 0, which gives key 1 exactly.
        const size_t k = static_cast<size_t>(std::upper_bound(ch.times.begin(), ch.times.end(), t) -
                                             ch.times.begin());
        const float t0 = ch.times[k - 1];
        const float dt = ch.times[k] - t0;
        if (ch.interpolation == 1 || !(dt > 0.0f)) {
            v = key_value(ch, k - 1, c);
        } else {
            const float u = (t - t0) / dt;
            const float* v0 = key_value(ch, k - 1, c);
            const float* v1 = key_value(ch, k, c);
            if (ch.interpolation == 2) {
                const float s = u, s2 = s * s, s3 = s2 * s;
                // Cubic Hermite weights. Tangents are per unit of time, hence the factor dt where
                // they are used. At u = 0.5 the values weigh 0.5 each and the tangents 0.125 and
                // -0.125.
                const float h00 = 2 * s3 - 3 * s2 + 1, h10 = s3 - 2 * s2 + s;
                const float h01 = -2 * s3 + 3 * s2, h11 = s3 - s2;
                const float* out0 = v0 + c;  // out-tangent of key k-1
                const float* in1 = v1 - c;   // in-tangent of key k
                for (size_t i = 0; i < c; ++i)
                    out[i] = h00 * v0[i] + h10 * dt * out0[i] + h01 * v1[i] + h11 * dt * in1[i];
            } else if (c == 3) {
                for (size_t i = 0; i < 3; ++i) out[i] = v0[i] + (v1[i] - v0[i]) * u;
            } else {
                // A copy, because the sign may have to flip: q and -q are the same rotation, but
                // blending towards the wrong one takes the long way round.
                float q1[4] = {v1[0], v1[1], v1[2], v1[3]};
                float dot = v0[0] * q1[0] + v0[1] * q1[1] + v0[2] * q1[2] + v0[3] * q1[3];
                if (dot < 0.0f) {  // the shortest arc
                    for (float& x : q1) x = -x;
                    dot = -dot;
                }
                // For nearly equal rotations sin(theta) approaches zero, and rounding can push dot
                // above 1, where acos gives NaN. A linear blend avoids both.
                if (dot > 0.9999999f) {
                    for (size_t i = 0; i < 4; ++i) out[i] = (1 - u) * v0[i] + u * q1[i];
                } else {
                    const float theta = std::acos(dot);
                    const float s = std::sin(theta);
                    const float a = std::sin((1 - u) * theta), b = std::sin(u * theta);
                    for (size_t i = 0; i < 4; ++i) out[i] = (a * v0[i] + b * q1[i]) / s;
                }
            }
            return;
        }
    }
    for (size_t i = 0; i < c; ++i) out[i] = v[i];
}

// The records are public, so a channel built by hand may break what the loaders guarantee:
// such a channel is left out rather than read out of bounds.
bool channel_usable(const Model& model, const ModelChannel& ch) {
    if (ch.node < 0 || static_cast<size_t>(ch.node) >= model.nodes.size()) return false;
    if (ch.times.empty()) return false;
    const size_t c = ch.path == 1 ? 4 : 3;
    const size_t per_key = ch.interpolation == 2 ? 3 * c : c;
    // Dividing avoids overflow in a keys-times-floats product. Five cubic keys of three components
    // need 45 floats; with 44, 44 / 9 = 4 is less than 5 and the channel is skipped.
    return ch.values.size() / per_key >= ch.times.size();
}

// Clearing the animated flag matters as much as the values: it lets node_local return to a node's
// fixed matrix.
void rest_pose(Model& model) {
    for (ModelNode& n : model.nodes) {
        n.translation = n.rest_translation;
        n.rotation = n.rest_rotation;
        n.scale = n.rest_scale;
        n.animated = false;
    }
}

// Each node's world matrix is walked once per call, however many parts hang from it.
void pose_parts(Model& model) {
    std::vector<glm::mat4> world;
    std::vector<bool> known;
    for (ModelPart& part : model.parts) {
        if (part.node < 0 || static_cast<size_t>(part.node) >= model.nodes.size()) continue;
        // Sized on first need, so a model whose parts hang from no node allocates nothing.
        if (known.empty()) {
            world.resize(model.nodes.size());
            known.assign(model.nodes.size(), false);
        }
        const size_t n = static_cast<size_t>(part.node);
        if (!known[n]) {
            world[n] = detail::node_world(model, part.node);
            known[n] = true;
        }
        part.transform = world[n];
    }
}

}  // namespace

namespace detail {

glm::mat4 node_local(const ModelNode& node) {
    // One animated channel switches the whole node to its three separate fields, so the components
    // without a channel come from their current values and not from the matrix.
    if (node.has_matrix && !node.animated) return node.matrix;
    return glm::translate(glm::mat4(1.0f), node.translation) * glm::mat4_cast(node.rotation) *
           glm::scale(glm::mat4(1.0f), node.scale);
}

glm::mat4 node_world(const Model& model, int index) {
    glm::mat4 world(1.0f);
    const size_t count = model.nodes.size();
    for (size_t steps = 0; index >= 0 && static_cast<size_t>(index) < count && steps < count;
         ++steps) {
        const ModelNode& n = model.nodes[static_cast<size_t>(index)];
        // Parents multiply on the left while the walk goes upward: child C under parent P gives P
        // * C, so the child's transform applies first.
        world = node_local(n) * world;
        index = n.parent;
    }
    return world;
}

}  // namespace detail

// With duplicate names the lowest index wins.
int find_model_clip(const Model* model, const std::string& name) {
    if (!model) return -1;
    for (size_t i = 0; i < model->clips.size(); ++i)
        if (model->clips[i].name == name) return static_cast<int>(i);
    return -1;
}

float model_clip_duration(const Model* model, int clip) {
    return valid_clip(model, clip) ? model->clips[static_cast<size_t>(clip)].duration : 0.0f;
}

bool model_clip_playing(const Model* model) { return model && model->active_clip >= 0; }

// Without reset_pose, nodes and components that the clip doesn't drive keep their present values,
// so one clip can be layered over another. The playback clock and active clip are left alone.
bool sample_model_clip(Model* model, int clip, float time, bool loop, bool reset_pose) {
    if (!valid_clip(model, clip)) {
        detail::set_error("Unknown model clip");
        return false;
    }
    const ModelClip& c = model->clips[static_cast<size_t>(clip)];
    const float t = clip_local_time(time, c.duration, loop);
    if (reset_pose) rest_pose(*model);
    for (const ModelChannel& ch : c.channels) {
        if (!channel_usable(*model, ch)) continue;
        float v[4] = {0, 0, 0, 1};
        sample_channel(ch, t, v);
        ModelNode& node = model->nodes[static_cast<size_t>(ch.node)];
        node.animated = true;
        if (ch.path == 0) {
            node.translation = glm::vec3(v[0], v[1], v[2]);
        } else if (ch.path == 1) {
            // Channels store x, y, z, w while the glm constructor takes w first. Cubic and linear
            // blends do not keep unit length, hence the normalising.
            node.rotation = normalised(glm::quat(v[3], v[0], v[1], v[2]));
        } else if (ch.path == 2) {
            node.scale = glm::vec3(v[0], v[1], v[2]);
        }
    }
    pose_parts(*model);
    detail::skin_model_parts(*model);
    return true;
}

bool sample_model_clip(Model* model, const std::string& name, float time, bool loop,
                       bool reset_pose) {
    const int clip = find_model_clip(model, name);
    if (clip < 0) {
        detail::set_error("Unknown model clip: " + name);
        return false;
    }
    return sample_model_clip(model, clip, time, loop, reset_pose);
}

bool play_model_clip(Model* model, const std::string& name, bool loop, float speed) {
    const int clip = find_model_clip(model, name);
    if (clip < 0) {
        detail::set_error("Unknown model clip: " + name);
        return false;
    }
    model->active_clip = clip;
    model->clip_loop = loop;
    model->clip_speed = std::isfinite(speed) ? speed : 1.0f;
    // Reverse playback starts from the end: a clip of 2 seconds at speed -1 starts at 2 and runs
    // down to 0.
    model->clip_time = std::isfinite(speed) && speed < 0.0f
                           ? model->clips[static_cast<size_t>(clip)].duration
                           : 0.0f;
    return sample_model_clip(model, clip, model->clip_time, loop, true);
}

void update_model_clip(Model* model, float elapsed) {
    if (!model || !valid_clip(model, model->active_clip)) return;
    const int clip = model->active_clip;
    const float d = model->clips[static_cast<size_t>(clip)].duration;
    model->clip_time += elapsed * model->clip_speed;
    // The wrapped time is stored back, so the clock stays small and keeps its float precision
    // however long the loop runs. With d = 2, 1.9 plus 0.3 becomes about 0.2.
    if (model->clip_loop && d > 0.0f) {
        float t = std::fmod(model->clip_time, d);
        if (t < 0.0f) t += d;
        model->clip_time = t;
        sample_model_clip(model, clip, t, true, true);
    } else if (model->clip_time >= d && model->clip_speed > 0.0f) {
        model->clip_time = d;
        sample_model_clip(model, clip, d, model->clip_loop, true);
        model->active_clip = -1;
    } else if (model->clip_time <= 0.0f && model->clip_speed < 0.0f) {
        model->clip_time = 0.0f;
        sample_model_clip(model, clip, 0.0f, model->clip_loop, true);
        model->active_clip = -1;
    } else {
        sample_model_clip(model, clip, model->clip_time, model->clip_loop, true);
    }
}

// Leaves the playback state alone, so a clip that is still active poses the model again on its
// next update.
void reset_model_pose(Model* model) {
    if (!model) return;
    rest_pose(*model);
    pose_parts(*model);
    detail::skin_model_parts(*model);
}

// Returns to the rest pose, unlike a clip that runs out, which keeps its last pose.
void stop_model_clip(Model* model) {
    if (!model) return;
    model->active_clip = -1;
    reset_model_pose(model);
}

}  // namespace tv
