// model_animation_json.cpp: the engine's animation JSON: an all-or-nothing reader and a
// byte-exact pretty writer that replaces the old file only once the new one is whole.
#include "assets/model_animation_io.h"

#include "assets/file_ref.h"
#include "assets/obj_loader.h"
#include "core/error_internal.h"
#include "core/loader_guard.h"
#include "core/file_io.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tv {
namespace detail {
namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;

// Converts animation and visibility records between a Model and JSON text, and moves that text
// from and to disk. Reading parses the text into a document, checks it entry by entry into local
// lists, and appends those to the model once the last entry has passed. Writing first looks for
// numbers JSON cannot hold, then builds the document, encodes it to a string and hands that to a
// replacing file. Both directions share the two name tables, where a name's position is its
// numeric type, so their order must match the evaluation code.
const char* const animation_names[] = {"rotate", "translate", "spin", "blend"};
// The index is the number that evaluate switches on: 0 tests a property alone, 1 to 6 compare it
// with a value, and 7 to 9 combine child conditions.
const char* const condition_names[] = {"property",  "less_than",  "greater_than",  "equal",
                                       "not_equal", "less_equal", "greater_equal", "and",
                                       "or",        "not"};

// A JSON number as a float, refused when it lies beyond the float range (no undefined
// conversion) or is not finite.
bool to_float(const json& v, float& out) {
    // The type is tested first because get<double>() throws on a value that is not a number.
    if (!v.is_number()) return false;
    const double d = v.get<double>();
    // For example 1e39 is a valid double but is refused here, while 1e-50 passes and becomes 0.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) return false;
    out = static_cast<float>(d);
    return true;
}

bool optional_float(const json& object, const char* key, float& out) {
    auto it = object.find(key);
    // An absent key succeeds and leaves the default in out; a key that is present but not a usable
    // number, such as null, fails.
    return it == object.end() || to_float(*it, out);
}

bool parse_vec3_json(const json& v, glm::vec3& out) {
    if (!v.is_array() || v.size() != 3) return false;
    // The components are gathered here first, so out stays untouched when one of them is bad.
    float c[3];
    for (size_t i = 0; i < 3; ++i)
        if (!to_float(v[i], c[i])) return false;
    out = glm::vec3(c[0], c[1], c[2]);
    return true;
}

bool names_list(const json& v, std::vector<std::string>& out) {
    // An empty list is refused, since a record that names no part could not apply to anything.
    if (!v.is_array() || v.empty()) return false;
    for (const json& n : v) {
        if (!n.is_string() || n.get_ref<const std::string&>().empty()) return false;
        out.push_back(n.get<std::string>());
    }
    return true;
}

bool parse_condition_json(const json& v, ModelCondition& c, int depth) {
    // The root has depth 0, and this is the same limit evaluate uses, so an accepted tree is
    // evaluated down to its leaves. It also bounds the recursion on deeply nested input.
    if (depth >= max_condition_depth || !v.is_object()) return false;
    auto op = v.find("op");
    if (op == v.end() || !op->is_string()) return false;
    const std::string& name = op->get_ref<const std::string&>();
    const auto found = std::find(std::begin(condition_names), std::end(condition_names), name);
    if (found == std::end(condition_names)) return false;
    // The position becomes the type: "less_equal" is found at index 5, which evaluate treats as x
    // <= value.
    c.type = static_cast<uint32_t>(found - std::begin(condition_names));
    if (c.type >= 7) {
        auto list = v.find("conditions");
        if (list == v.end() || !list->is_array() || list->empty()) return false;
        // A not looks at its first child alone when evaluated, so more than one is an error here.
        if (c.type == 9 && list->size() != 1) return false;
        for (const json& k : *list) {
            // The child is built in place. The reference to it stays valid during the call,
            // because the recursion grows the child's own list and not this one.
            c.conditions.emplace_back();
            if (!parse_condition_json(k, c.conditions.back(), depth + 1)) return false;
        }
        return true;
    }
    auto prop = v.find("property");
    if (prop == v.end() || !prop->is_string() || prop->get_ref<const std::string&>().empty())
        return false;
    c.property = prop->get<std::string>();
    // The plain property test compares with zero, so a "value" key is neither needed nor looked
    // at.
    if (c.type == 0) return true;
    auto value = v.find("value");
    // Comparisons have no default to fall back on: a missing value fails the condition.
    return value != v.end() && to_float(*value, c.value);
}

bool parse_animation(const json& e, ModelAnimation& a) {
    if (!e.is_object()) return false;
    auto type = e.find("type"), prop = e.find("property"), objects = e.find("objects");
    if (type == e.end() || !type->is_string() || prop == e.end() || !prop->is_string() ||
        objects == e.end() || !objects->is_array())
        return false;
    const std::string& t = type->get_ref<const std::string&>();
    // Two spellings are accepted for rotate and translate; the writer emits the shorter one.
    if (t == "rotate" || t == "rotation")
        a.type = 0;
    else if (t == "translate" || t == "translation")
        a.type = 1;
    else if (t == "spin")
        a.type = 2;
    else if (t == "blend")
        a.type = 3;
    else
        return false;
    a.property = prop->get<std::string>();
    // A translate may leave the property empty. The setter refuses empty names, so such a lookup
    // gives 0 and, without a table, the part is shifted by the constant offset: axis (0, 0, 1)
    // with offset 2.5 moves it 2.5 along z.
    if (a.property.empty() && a.type != 1) return false;
    if (!names_list(*objects, a.objects)) return false;
    // A blend has no direction, so its axis is not required. For the others the squared length
    // must exceed 1e-20, a length of about 1e-10. The axis keeps the length given, so a translate
    // along (0, 0, 2) by 3 moves the part 6.
    if (a.type != 3) {
        auto axis = e.find("axis");
        if (axis == e.end() || !parse_vec3_json(*axis, a.axis) ||
            !(glm::dot(a.axis, a.axis) > 1e-20f))
            return false;
    }
    auto center = e.find("center");
    if (center != e.end() && !parse_vec3_json(*center, a.center)) return false;
    if (!optional_float(e, "factor", a.factor) || !optional_float(e, "offset", a.offset) ||
        !optional_float(e, "minimum", a.minimum) || !optional_float(e, "maximum", a.maximum))
        return false;
    // This runs after both optional bounds are read, so a file that gives one of them is checked
    // against the default of the other.
    if (a.minimum > a.maximum) return false;
    auto table = e.find("interpolation");
    if (table != e.end()) {
        // An empty array is accepted and leaves the animation on its offset and factor formula.
        if (!table->is_array()) return false;
        for (const json& pair : *table) {
            glm::vec2 p;
            if (!pair.is_array() || pair.size() != 2 || !to_float(pair[0], p.x) ||
                !to_float(pair[1], p.y))
                return false;
            a.interpolation.push_back(p);
        }
        // animation_value takes the first and last points as the ends of the range and scans
        // upwards between them, so file order cannot be kept.
        std::stable_sort(a.interpolation.begin(), a.interpolation.end(),
                         [](const glm::vec2& l, const glm::vec2& r) { return l.x < r.x; });
        // After sorting, equal inputs are neighbours. Points (1, 5) and (1, 7) would give a zero
        // divisor during interpolation, so the entry is refused.
        for (size_t i = 1; i < a.interpolation.size(); ++i)
            if (a.interpolation[i].x == a.interpolation[i - 1].x) return false;
    }
    return true;
}

// "version" must convert to 1; a type the library cannot convert throws its type error.
bool version_is_one(const json& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Fractions are cut off, so 1.0 and 1.9 both pass, while 0.9 becomes 0 and 2.0 is out of
        // range.
        return d > -1.0 && d < 2.0 && static_cast<int>(d) == 1;  // in range before truncating
    }
    // Integers are compared at full width, because 4294967297 narrowed to a 32-bit int would look
    // like 1.
    if (v.is_number_unsigned()) return v.get<uint64_t>() == 1;
    if (v.is_number_integer()) return v.get<int64_t>() == 1;
    return v.get<int>() == 1;  // booleans convert; anything else throws
}

// A bad entry's message names the file (when known) and the entry.
void set_entry_error(const char* message, const std::string& path, const char* list, size_t index) {
    // The index counts from zero, so the third animation is reported as (animations[2]).
    const std::string entry = "(" + std::string(list) + "[" + std::to_string(index) + "])";
    set_error(std::string(message) + (path.empty() ? " " : ": " + path + " ") + entry);
}

bool parse_document(const std::string& text, const std::string& path,
                    std::vector<ModelAnimation>& animations,
                    std::vector<ModelVisibility>& visibility) {
    json doc;
    try {
        // The arguments ask for no callback, exceptions on bad syntax, and no tolerance for
        // comments.
        doc = json::parse(text, nullptr, true, false);
        // The end iterator stands for an absent key here, which lets one test below cover a wrong
        // root, a missing key and a wrong type.
        auto version = doc.is_object() ? doc.find("version") : doc.end();
        auto list = doc.is_object() ? doc.find("animations") : doc.end();
        if (!doc.is_object() || doc.empty() || version == doc.end() || !version_is_one(*version) ||
            list == doc.end() || !list->is_array()) {
            set_error("Invalid torvak animation JSON structure");
            return false;
        }
    } catch (const json::exception& e) {
        // This catches syntax errors from the parser and also the type error that version_is_one
        // lets through, for instance for a version given as a string.
        set_error(std::string("Invalid torvak animation JSON: ") + e.what());
        return false;
    }
    for (const json& e : doc["animations"]) {
        ModelAnimation a;
        if (!parse_animation(e, a)) {
            // Earlier entries have all been pushed by now, so the list's size is the index of the
            // one that failed.
            set_entry_error("Invalid torvak animation entry", path, "animations",
                            animations.size());
            return false;
        }
        animations.push_back(std::move(a));
    }
    auto rules = doc.find("visibility");
    // The visibility list is optional, but when present it must be an array.
    if (rules == doc.end()) return true;
    if (!rules->is_array()) {
        set_error("Invalid torvak animation JSON visibility array");
        return false;
    }
    for (const json& e : *rules) {
        auto objects = e.is_object() ? e.find("objects") : e.end();
        auto condition = e.is_object() ? e.find("condition") : e.end();
        if (!e.is_object() || objects == e.end() || !objects->is_array() || condition == e.end()) {
            set_entry_error("Invalid torvak animation JSON visibility entry", path, "visibility",
                            visibility.size());
            return false;
        }
        ModelVisibility rule;
        // The names are checked here rather than through names_list so that a bad name gets its
        // own message.
        for (const json& n : *objects) {
            if (!n.is_string() || n.get_ref<const std::string&>().empty()) {
                set_entry_error("Invalid torvak animation JSON visibility object", path,
                                "visibility", visibility.size());
                return false;
            }
            rule.objects.push_back(n.get<std::string>());
        }
        if (rule.objects.empty() || !parse_condition_json(*condition, rule.condition, 0)) {
            set_entry_error("Invalid torvak animation JSON visibility condition", path,
                            "visibility", visibility.size());
            return false;
        }
        visibility.push_back(std::move(rule));
    }
    return true;
}

json serialize_condition(const ModelCondition& c, int depth) {
    json out = json::object();
    // Each key is written for the types whose reader branch looks at it: a property for 0 to 6, a
    // value for 1 to 6, and children from 7 up.
    if (c.type <= 9) out["op"] = condition_names[c.type];
    if (c.type <= 6) out["property"] = c.property;
    // Widening to double is exact, so 0.1f is written as 0.10000000149011612 and narrows back to
    // the same float when read.
    if (c.type >= 1 && c.type <= 6) out["value"] = static_cast<double>(c.value);
    if (c.type >= 7) {
        json list = json::array();
        // Deeper trees than any reader accepts are cut off here.
        if (depth + 1 < max_condition_depth)
            for (const ModelCondition& k : c.conditions)
                list.push_back(serialize_condition(k, depth + 1));
        out["conditions"] = std::move(list);
    }
    return out;
}

json vec3_json(const glm::vec3& v) {
    return json::array(
        {static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z)});
}

// The first value the writer would emit that is not finite, named as in the document
// ("animations[2].axis[1]", "visibility[0].condition.conditions[1].value"). Only what the
// writer emits is looked at.
bool finite_condition(const ModelCondition& c, int depth, const std::string& at,
                      std::string& field) {
    // The type and depth tests here mirror serialize_condition. The two must change together, or a
    // number could be written unchecked or block a save without being written.
    if (c.type >= 1 && c.type <= 6 && !std::isfinite(c.value)) {
        field = at + ".value";
        return false;
    }
    if (c.type >= 7 && depth + 1 < max_condition_depth)
        for (size_t i = 0; i < c.conditions.size(); ++i)
            if (!finite_condition(c.conditions[i], depth + 1,
                                  at + ".conditions[" + std::to_string(i) + "]", field))
                return false;
    return true;
}

bool finite_fields(const Model& model, std::string& field) {
    for (size_t i = 0; i < model.animations.size(); ++i) {
        const ModelAnimation& a = model.animations[i];
        const std::string at = "animations[" + std::to_string(i) + "].";
        // Records the full name of the first bad value in field; callers stop at once, so it is
        // not overwritten.
        auto check = [&](float v, const std::string& name) {
            if (std::isfinite(v)) return true;
            field = at + name;
            return false;
        };
        // This follows the writer's own split: an infinite maximum on a rotate does not block
        // saving, since that field is not written for it.
        if (a.type != 3) {
            for (int k = 0; k < 3; ++k)
                if (!check(a.axis[k], "axis[" + std::to_string(k) + "]") ||
                    !check(a.center[k], "center[" + std::to_string(k) + "]"))
                    return false;
        } else if (!check(a.minimum, "minimum") || !check(a.maximum, "maximum")) {
            return false;
        }
        if (!check(a.factor, "factor") || !check(a.offset, "offset")) return false;
        for (size_t k = 0; k < a.interpolation.size(); ++k) {
            const std::string pair = "interpolation[" + std::to_string(k) + "]";
            if (!check(a.interpolation[k].x, pair + "[0]") ||
                !check(a.interpolation[k].y, pair + "[1]"))
                return false;
        }
    }
    for (size_t i = 0; i < model.visibility.size(); ++i)
        if (!finite_condition(model.visibility[i].condition, 0,
                              "visibility[" + std::to_string(i) + "].condition", field))
            return false;
    return true;
}

// Writes beside the target and renames over it: a failed save leaves the old file whole.
bool write_replacing(const std::string& path, const std::string& text) {
    ReplacingFile file;
    std::string reason;
    // The path is taken as UTF-8, so names outside ASCII do not depend on the system code page.
    if (!file.open(fs::u8path(path), reason)) {
        set_error("Unable to write model animation JSON: " + path + ": " + reason);
        return false;
    }
    // A short count means failure, and errno is read straight away, before another call can change
    // it.
    if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) {
        set_error("Failed while writing model animation JSON: " + path + ": " +
                  std::strerror(errno));
        return false;
    }
    // The stream buffers its data, so a full count from fwrite does not prove that the bytes
    // reached the disk. The outcome of commit has to be tested as well.
    if (!file.commit(reason)) {
        set_error("Failed while writing model animation JSON: " + path + ": " + reason);
        return false;
    }
    return true;
}
}  // namespace

bool load_model_animations_json_text(Model& model, const std::string& text,
                                     const std::string& path) {
    // Entries collect in these local lists, so a bad one late in the text leaves the model as it
    // was.
    std::vector<ModelAnimation> animations;
    std::vector<ModelVisibility> visibility;
    if (!parse_document(text, path, animations, visibility)) return false;
    // Both reservations come before the first move. If either runs out of memory, no record has
    // been added yet, and the moves after them need no further growth.
    model.animations.reserve(model.animations.size() + animations.size());
    model.visibility.reserve(model.visibility.size() + visibility.size());
    // Records are appended, not replaced: loading the same text twice leaves two copies, and both
    // transforms then apply to a part.
    for (ModelAnimation& a : animations) model.animations.push_back(std::move(a));
    for (ModelVisibility& v : visibility) model.visibility.push_back(std::move(v));
    return true;
}

bool model_animations_json_text(const Model& model, std::string& out) {
    // JSON has no NaN or infinity (the encoder would write null, which no reader takes back):
    // such a document is refused before any file is touched.
    std::string field;
    // The check names the exact field, such as animations[2].axis[1], which the encoder could not
    // do.
    if (!finite_fields(model, field)) {
        set_error("Unable to encode model animation JSON: " + field + " is not a finite number");
        return false;
    }
    // The library's default object type keeps its keys sorted, so the order of the assignments
    // below does not affect the output.
    json doc = json::object();
    doc["version"] = 1;
    json animations = json::array();
    for (const ModelAnimation& a : model.animations) {
        json e = json::object();
        // The range test guards the table lookup, since type is a plain number in the record.
        if (a.type >= 0 && a.type <= 3) e["type"] = animation_names[a.type];
        e["property"] = a.property;
        e["objects"] = a.objects;
        if (a.type != 3) {
            e["axis"] = vec3_json(a.axis);
            e["center"] = vec3_json(a.center);
        } else {
            e["minimum"] = static_cast<double>(a.minimum);
            e["maximum"] = static_cast<double>(a.maximum);
        }
        e["factor"] = static_cast<double>(a.factor);
        e["offset"] = static_cast<double>(a.offset);
        // The table is written even when empty, and the reader takes an empty array back as no
        // table.
        json table = json::array();
        for (const glm::vec2& p : a.interpolation)
            table.push_back(json::array({static_cast<double>(p.x), static_cast<double>(p.y)}));
        e["interpolation"] = std::move(table);
        animations.push_back(std::move(e));
    }
    doc["animations"] = std::move(animations);
    json visibility = json::array();
    for (const ModelVisibility& v : model.visibility) {
        json e = json::object();
        e["objects"] = v.objects;
        e["condition"] = serialize_condition(v.condition, 0);
        visibility.push_back(std::move(e));
    }
    doc["visibility"] = std::move(visibility);
    try {
        // Two-space indent, with non-ASCII names left as UTF-8 instead of escaped. Strict mode
        // throws on malformed UTF-8 rather than substituting characters, and out is assigned only
        // after encoding has succeeded.
        out = doc.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
    } catch (const json::exception& e) {
        // A name that is not UTF-8 cannot be written as JSON text.
        set_error(std::string("Unable to encode model animation JSON: ") + e.what());
        return false;
    }
    return true;
}
}  // namespace detail

bool load_model_animations_json(Model* model, const std::string& path) {
    if (!model) {
        detail::set_error("load_model_animations_json requires a model");
        return false;
    }
    // The code inside catches exceptions of the JSON library alone; others, such as running out of
    // memory, leave this lambda and reach guarded_load.
    return detail::guarded_load([&]() -> bool {
        std::vector<uint8_t> bytes;
        std::string reason;
        if (!detail::read_model_file(path, bytes, reason)) {
            detail::set_error("Unable to open model animation JSON: " + path + ": " + reason);
            return false;
        }
        // An empty file becomes an empty text, which the parser refuses as invalid JSON. The path
        // is passed on for messages only.
        return detail::load_model_animations_json_text(
            *model, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
    });
}

bool save_model_animations_json(const Model* model, const std::string& path) {
    if (!model) {
        detail::set_error("save_model_animations_json requires a model");
        return false;
    }
    try {
        // The text is made whole before any file is touched: encoding can fail.
        std::string text;
        if (!detail::model_animations_json_text(*model, text)) return false;
        return detail::write_replacing(path, text);
    } catch (const std::bad_alloc&) {
        detail::set_error("Out of memory");
    } catch (const std::exception& e) {
        detail::set_error(e.what());
    }
    // Both handlers end up here after setting the error, so exceptions derived from std::exception
    // become a plain false.
    return false;
}
}  // namespace tv
