// model_animation.cpp: property-driven part animation and visibility, evaluated for every part
// at every draw without allocating, and the property setter.
#include "assets/model3d.h"

#include "core/error_internal.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tv {

// Derives from a model's named float properties how a part moves, how opaque it is and whether it
// is drawn. set_model_property stores a value under its name, and the draw-time functions look it
// up afresh, so no derived result is kept between draws and an unset property counts as 0. A
// record applies to a part when its objects list holds that part's exact name. animation_value
// turns a property into an angle, distance or alpha, while evaluate walks condition trees, which
// this destructor takes apart with a list instead of the call stack.
ModelCondition::~ModelCondition() {
    if (conditions.empty()) return;
    // Children are moved onto one list and emptied there, so each destructor below is shallow.
    try {
        std::vector<ModelCondition> pending = std::move(conditions);
        while (!pending.empty()) {
            ModelCondition c = std::move(pending.back());
            pending.pop_back();
            for (ModelCondition& k : c.conditions) pending.push_back(std::move(k));
            // With its list empty, c takes the early return above when this pass ends.
            c.conditions.clear();
        }
    } catch (...) {
        // Out of memory: what is left is freed by ordinary recursion.
    }
}

namespace {
// The readers store these numbers directly and the JSON writer indexes its name table with them,
// so they must not be renumbered.
enum AnimationType { rotate = 0, translate = 1, spin = 2, blend = 3 };

float property_value(const Model& model, const std::string& name) {
    auto it = model.properties.find(name);
    return it == model.properties.end() ? 0.0f : it->second;
}

bool names(const std::vector<std::string>& objects, const std::string& name) {
    return std::find(objects.begin(), objects.end(), name) != objects.end();
}

bool evaluate(const ModelCondition& c, const Model& model, int depth) {
    if (depth >= max_condition_depth) return false;  // deeper than any reader builds
    const float x = property_value(model, c.property);
    switch (c.type) {
    case 0:
        return x != 0.0f;
    case 1:
        return x < c.value;
    case 2:
        return x > c.value;
    case 3:
        return x == c.value;
    case 4:
        return x != c.value;
    case 5:
        return x <= c.value;
    case 6:
        return x >= c.value;
    case 7:
        // An and without children holds; an or or a not without children does not.
        for (const ModelCondition& k : c.conditions)
            if (!evaluate(k, model, depth + 1)) return false;
        return true;
    case 8:
        for (const ModelCondition& k : c.conditions)
            if (evaluate(k, model, depth + 1)) return true;
        return false;
    case 9:
        return !c.conditions.empty() && !evaluate(c.conditions.front(), model, depth + 1);
    default:
        return false;
    }
}

bool uses_property(const ModelCondition& c, const std::string& name, int depth) {
    if (c.property == name) return true;
    if (depth >= max_condition_depth) return false;
    for (const ModelCondition& k : c.conditions)
        if (uses_property(k, name, depth + 1)) return true;
    return false;
}
}  // namespace

namespace detail {
float animation_value(const ModelAnimation& a, float x) {
    const std::vector<glm::vec2>& t = a.interpolation;
    if (t.empty()) return a.offset + x * a.factor;
    if (x <= t.front().x) return t.front().y;
    if (!(x < t.back().x) || t.size() == 1) return t.back().y;
    for (size_t i = 1; i < t.size(); ++i) {
        // The readers sort the table and refuse equal inputs, so the divisor is above zero.
        // Between (0, 0) and (10, 90), x = 5 gives 0 + 5 / 10 * 90 = 45.
        if (t[i].x >= x)
            return t[i - 1].y + (x - t[i - 1].x) / (t[i].x - t[i - 1].x) * (t[i].y - t[i - 1].y);
    }
    return t.back().y;
}

bool evaluate_condition(const ModelCondition& condition, const Model& model) {
    return evaluate(condition, model, 0);
}

glm::mat4 model_animation_transform(const Model& model, const ModelPart& part) {
    glm::mat4 r(1.0f);
    if (model.animations.empty()) return r;
    const double t = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count()) /
                     1e9;
    for (const ModelAnimation& a : model.animations) {
        if (a.type == blend || !names(a.objects, part.name)) continue;
        const float v = property_value(model, a.property);
        glm::mat4 m(1.0f);
        if (a.type == translate) {
            m = glm::translate(glm::mat4(1.0f), a.axis * animation_value(a, v));
        } else {
            // Spin takes factor * v as turns per minute, 6 degrees per second for each, and does
            // not use the interpolation table. With factor 1, v = 10 and t = 7 s the product is
            // 420, which remainder brings to 60. Reducing in double before narrowing keeps the
            // angle precise when the clock value is large.
            float angle = 0.0f;
            if (a.type == spin)
                angle =
                    static_cast<float>(std::remainder(
                        static_cast<double>(a.factor) * static_cast<double>(v) * 6.0 * t, 360.0)) +
                    a.offset;
            else
                angle = animation_value(a, v);
            const float theta = angle * 0.017453292f;
            const float len = glm::length(a.axis);
            if (!(len > 0.0f)) continue;  // no direction to turn about
            const glm::vec3 u = a.axis / len;
            m = glm::translate(glm::mat4(1.0f), a.center) * glm::rotate(glm::mat4(1.0f), theta, u) *
                glm::translate(glm::mat4(1.0f), -a.center);
        }
        // A later record multiplies on the left, so it acts on the part as already moved, and its
        // own axis and center are not carried along by earlier records.
        r = m * r;
    }
    return r;
}

float model_animation_alpha(const Model& model, const ModelPart& part) {
    float alpha = part.material.colour.a / 255.0f;
    for (const ModelAnimation& a : model.animations) {
        if (a.type != blend || !names(a.objects, part.name)) continue;
        const float s = animation_value(a, property_value(model, a.property));
        // The last blend naming the part wins and replaces the material's alpha instead of scaling
        // it. NaN is passed on separately because std::max(minimum, NaN) would return the minimum.
        alpha = std::isnan(s) ? s : std::min(a.maximum, std::max(a.minimum, s));
    }
    return alpha;
}

bool model_part_visible(const Model& model, const ModelPart& part) {
    if (!part.visible) return false;
    // One failing rule hides the part, and a part that no rule names stays visible.
    for (const ModelVisibility& rule : model.visibility)
        if (names(rule.objects, part.name) && !evaluate(rule.condition, model, 0)) return false;
    return true;
}
}  // namespace detail

bool set_model_property(Model* model, const std::string& name, float value) {
    if (!model || name.empty() || !std::isfinite(value)) {
        detail::set_error("set_model_property requires a model, property name and finite value");
        return false;
    }
    bool used = false;
    for (const ModelAnimation& a : model->animations) used = used || a.property == name;
    for (const ModelVisibility& rule : model->visibility)
        used = used || uses_property(rule.condition, name, 0);
    // A name that no record refers to is refused, so animations have to be loaded before their
    // properties can be set.
    if (!used) {
        detail::set_error("Model has no animation using property: " + name);
        return false;
    }
    try {
        model->properties[name] = value;
    } catch (const std::exception&) {
        detail::set_error("Out of memory");
        return false;
    }
    return true;
}
}  // namespace tv
