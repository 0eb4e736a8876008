// model_animation_xml.cpp: PropertyList XML model wrappers: the geometry they name, and their
// animation elements as animation and visibility records, or one diagnostic each.
#include "assets/model_animation_io.h"

#include "assets/file_ref.h"
#include "assets/obj_loader.h"
#include "core/error_internal.h"
#include "core/loader_guard.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>

namespace tv {
namespace detail {

// Loads a model through an XML wrapper: the wrapper names a geometry file, and its animation
// elements become records on the model read from there. The text is parsed by pugixml and copied
// into a tree of XmlNode, which the helpers search by element name. Problems in the document or
// its geometry reference fail the load, while an unusable animation just adds a line to the
// model's diagnostics. A select element becomes a visibility rule; other supported kinds become
// animations using the same numeric types as the JSON reader.
XmlNode::~XmlNode() {
    if (children.empty()) return;
    // Siblings of every level end up on one list, so no destructor below recurses deeply.
    try {
        std::vector<XmlNode> pending = std::move(children);
        while (!pending.empty()) {
            XmlNode n = std::move(pending.back());
            pending.pop_back();
            for (XmlNode& k : n.children) pending.push_back(std::move(k));
            // Once emptied, n takes the early return above in its own destructor.
            n.children.clear();
        }
    } catch (...) {
    }
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t a = s.find_first_not_of(ws);
    // Text that is empty or all whitespace has no first character to keep and gives an empty
    // string.
    if (a == std::string::npos) return std::string();
    const size_t b = s.find_last_not_of(ws);
    // For " a b " the kept range runs from index 1 to 3, so the length is 3 and the inner space
    // survives.
    return s.substr(a, b - a + 1);
}

const XmlNode* child(const XmlNode& node, const std::string& name) {
    // Only direct children are searched and the first match wins. The pointer refers into
    // node.children, so it is valid as long as that list is not changed.
    for (const XmlNode& c : node.children)
        if (c.name == name) return &c;
    return nullptr;
}

std::string text(const XmlNode& node, const std::string& name) {
    const XmlNode* c = child(node, name);
    // A missing child and a blank one give the same empty string, so callers treat both as not
    // given.
    return c ? trim(c->text) : std::string();
}

bool parse_float(const std::string& s, float& value) {
    if (s.empty()) return false;
    const char* p = s.data();
    const char* e = p + s.size();
    // from_chars skips no leading whitespace and accepts no plus sign, so both are handled by
    // hand.
    while (p < e &&
           (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f'))
        ++p;
    // The plus stays in place before a minus, which makes "+-1" fail the digit test below.
    if (p < e && *p == '+' && p + 1 < e && p[1] != '-') ++p;
    const char* digits = p < e && *p == '-' ? p + 1 : p;
    // The stream reads no "inf" or "nan".
    if (digits >= e || !(std::isdigit(static_cast<unsigned char>(*digits)) || *digits == '.'))
        return false;
    float v = 0;
    // Parsing does not depend on the locale, so the decimal separator is a point on any system.
    // Input such as "12.5abc" stops after 12.5 and succeeds, while 1e40 is reported as out of
    // range.
    const std::from_chars_result r = std::from_chars(p, e, v, std::chars_format::general);
    if (r.ec != std::errc() || !std::isfinite(v)) return false;
    // value is written on success only, so a caller's default survives a failed parse.
    value = v;
    return true;
}

bool convert_xml(const pugi::xml_node& source, XmlNode& target, int depth, std::string& error) {
    // The document has depth 0. The limit bounds this recursion and, with it, later walks over the
    // copied tree.
    if (depth > max_xml_depth) {
        error = "elements nest too deeply";
        return false;
    }
    for (const pugi::xml_attribute& a : source.attributes())
        target.attributes.emplace(a.name(), a.value());  // a repeated name keeps the first
    for (const pugi::xml_node& c : source.children()) {
        const pugi::xml_node_type t = c.type();
        if (t == pugi::node_element) {
            // The child is added before it is filled. Its reference holds during the recursive
            // call, which adds to the child's list and not to this one.
            target.children.emplace_back();
            target.children.back().name = c.name();
            if (!convert_xml(c, target.children.back(), depth + 1, error)) return false;
        } else if (t == pugi::node_pcdata || t == pugi::node_cdata) {
            // Pieces on both sides of a child element are joined, so "a<b/>c" gives the text "ac".
            target.text += c.value();
        }
    }
    return true;
}

namespace {
bool condition_type(const std::string& name, uint32_t& type) {
    static const char* const names[] = {
        "property",         "less-than",           "greater-than", "equals", "not-equals",
        "less-than-equals", "greater-than-equals", "and",          "or",     "not"};
    // The index found becomes the condition type, so this list must keep the order used by
    // evaluate and have exactly ten names.
    for (uint32_t i = 0; i < 10; ++i)
        if (name == names[i]) {
            type = i;
            return true;
        }
    return false;
}

std::string property_name(const XmlNode& element) {
    auto alias = element.attributes.find("alias");
    // An alias attribute takes precedence over the element's text and is used as it stands,
    // without trimming.
    return alias != element.attributes.end() ? alias->second : trim(element.text);
}

std::vector<std::string> object_names(const XmlNode& element) {
    std::vector<std::string> out;
    for (const XmlNode& c : element.children)
        if (c.name == "object-name") {
            std::string n = trim(c.text);
            // Blank names are dropped, so the result can be empty even when object-name elements
            // exist; callers test for that.
            if (!n.empty()) out.push_back(std::move(n));
        }
    return out;
}

bool read_condition(const XmlNode& element, ModelCondition& condition, std::string& error,
                    int depth) {
    if (!condition_type(element.name, condition.type)) {
        error = "unsupported condition <" + element.name + ">";
        return false;
    }
    if (condition.type >= 7) {
        // Children sit one level deeper, and evaluate answers false from max_condition_depth on,
        // so a logical node whose children would reach that level is refused.
        if (depth + 1 >= max_condition_depth) {
            error = "conditions nest too deeply";
            return false;
        }
        // Each child element has to be a condition itself. One unknown name fails the whole tree,
        // so no partial rule is used.
        for (const XmlNode& c : element.children) {
            condition.conditions.emplace_back();
            if (!read_condition(c, condition.conditions.back(), error, depth + 1)) return false;
        }
        if (condition.conditions.empty() ||
            (condition.type == 9 && condition.conditions.size() != 1)) {
            error = "logical condition has invalid child count";
            return false;
        }
        return true;
    }
    // A bare property condition is itself the element that names the property, whereas a
    // comparison keeps it in a child beside its value.
    const XmlNode* prop = condition.type == 0 ? &element : child(element, "property");
    if (!prop) {
        error = "condition has no property";
        return false;
    }
    condition.property = property_name(*prop);
    if (condition.property.empty()) {
        error = "condition property is empty";
        return false;
    }
    if (condition.type == 0) return true;
    // A missing value arrives as an empty string, which parse_float refuses.
    if (!parse_float(text(element, "value"), condition.value)) {
        error = "comparison condition has an invalid value";
        return false;
    }
    return true;
}

// The diagnostic for an element that cannot be used, or empty when `a` was filled.
std::string read_animation(const XmlNode& element, const std::string& kind, ModelAnimation& a) {
    if (kind == "rotate")
        a.type = 0;
    else if (kind == "translate")
        a.type = 1;
    else if (kind == "spin")
        a.type = 2;
    else if (kind == "blend")
        a.type = 3;
    else
        return kind.empty() ? "unknown" : kind;

    if (const XmlNode* p = child(element, "property")) a.property = property_name(*p);
    a.objects = object_names(element);
    // An empty property is accepted only for a translate with an offset-m, which then acts as a
    // constant shift because the empty name looks up as 0.
    if (a.objects.empty() ||
        (a.property.empty() && !(a.type == 1 && !text(element, "offset-m").empty())))
        return kind + " (missing property or object-name)";

    const std::string factor = text(element, "factor");
    // An absent factor keeps the record's default; one that is present but unreadable rejects the
    // animation.
    if (!factor.empty() && !parse_float(factor, a.factor)) return kind + " (invalid factor)";
    std::string offset = text(element, "offset-deg");
    // The degree form wins when both are given. The number is stored unconverted, so its unit
    // follows from the animation type.
    if (offset.empty()) offset = text(element, "offset-m");
    if (!offset.empty() && !parse_float(offset, a.offset)) return kind + " (invalid offset)";

    if (const XmlNode* axis = child(element, "axis")) {
        float p[6];
        const char* point_names[] = {"x1-m", "y1-m", "z1-m", "x2-m", "y2-m", "z2-m"};
        bool points = true;
        // The loop stops at the first coordinate that cannot be read, so p is complete only when
        // points is still true.
        for (int i = 0; i < 6 && points; ++i)
            points = parse_float(text(*axis, point_names[i]), p[i]);
        float d[3];
        if (points) {
            // Two points give both direction and pivot: from (1, 0, 0) to (1, 0, 2) the axis is
            // (0, 0, 2) and the center (1, 0, 0).
            a.axis = glm::vec3(p[3] - p[0], p[4] - p[1], p[5] - p[2]);
            a.center = glm::vec3(p[0], p[1], p[2]);
        } else if (parse_float(text(*axis, "x"), d[0]) && parse_float(text(*axis, "y"), d[1]) &&
                   parse_float(text(*axis, "z"), d[2])) {
            a.axis = glm::vec3(d[0], d[1], d[2]);
        } else {
            return kind + " (unsupported axis)";
        }
    }
    // This comes after the axis, so an explicit center replaces the one taken from the first axis
    // point.
    if (const XmlNode* center = child(element, "center")) {
        float c[3];
        const char* metres[] = {"x-m", "y-m", "z-m"};
        const char* plain[] = {"x", "y", "z"};
        for (int i = 0; i < 3; ++i) {
            std::string t = text(*center, metres[i]);
            // The fallback works per coordinate, so the two spellings may be mixed within one
            // center.
            if (t.empty()) t = text(*center, plain[i]);
            if (!parse_float(t, c[i])) return kind + " (unsupported center)";
        }
        a.center = glm::vec3(c[0], c[1], c[2]);
    }
    if (a.type == 3) {
        const std::string lo = text(element, "min"), hi = text(element, "max");
        // An absent bound keeps its default and still takes part in the comparison.
        if ((!lo.empty() && !parse_float(lo, a.minimum)) ||
            (!hi.empty() && !parse_float(hi, a.maximum)) || a.minimum > a.maximum)
            return kind + " (invalid range)";
    } else {
        const float len2 = glm::dot(a.axis, a.axis);
        if (!(len2 > 1e-20f)) return kind + " (zero axis)";
        // A translate multiplies its axis by the distance, so the axis must have length 1: (0, 0,
        // 2) has len2 = 4 and becomes (0, 0, 1). Rotations are normalised at draw time instead.
        if (a.type == 1) a.axis /= std::sqrt(len2);
    }
    if (const XmlNode* table = child(element, "interpolation")) {
        for (const XmlNode& e : table->children) {
            if (e.name != "entry") continue;
            glm::vec2 pair;
            if (!parse_float(text(e, "ind"), pair.x) || !parse_float(text(e, "dep"), pair.y))
                return kind + " (invalid interpolation)";
            a.interpolation.push_back(pair);
        }
        // Interpolation needs ascending inputs, and sorting also brings equal ones together for
        // the duplicate check below.
        std::stable_sort(a.interpolation.begin(), a.interpolation.end(),
                         [](const glm::vec2& l, const glm::vec2& r) { return l.x < r.x; });
        for (size_t i = 1; i < a.interpolation.size(); ++i)
            if (a.interpolation[i].x == a.interpolation[i - 1].x)
                return kind + " (duplicate interpolation input)";
    }
    return std::string();
}

void read_select(const XmlNode& element, Model& model) {
    const XmlNode* condition = child(element, "condition");
    if (!condition) {
        model.diagnostics.push_back("select (missing condition)");
        return;
    }
    ModelVisibility rule;
    rule.objects = object_names(element);
    // Exactly one root condition is allowed; several tests have to be wrapped in an and or an or.
    if (rule.objects.empty() || condition->children.size() != 1) {
        model.diagnostics.push_back("select (invalid condition)");
        return;
    }
    std::string error;
    // The rule is filled locally and added after success, so a half-read condition cannot hide
    // parts.
    if (!read_condition(condition->children.front(), rule.condition, error, 0)) {
        model.diagnostics.push_back("select (" + (error.empty() ? "invalid condition" : error) +
                                    ")");
        return;
    }
    model.visibility.push_back(std::move(rule));
}
}  // namespace

bool read_xml_condition(const XmlNode& element, ModelCondition& condition, std::string& error) {
    return read_condition(element, condition, error, 0);
}

void find_animations(const XmlNode& node, Model& model, int depth) {
    // Other elements are only searched through. The descent ends at an animation element, whose
    // contents are read as one record.
    if (node.name != "animation") {
        if (depth >= max_xml_depth) return;  // the copied tree is no deeper
        for (const XmlNode& c : node.children) find_animations(c, model, depth + 1);
        return;
    }
    // A missing type gives an empty kind, which read_animation reports as "unknown".
    const std::string kind = text(node, "type");
    if (kind == "select") {
        read_select(node, model);
        return;
    }
    ModelAnimation a;
    const std::string diagnostic = read_animation(node, kind, a);
    // An unusable animation is noted and skipped, and its siblings are still read.
    if (diagnostic.empty())
        model.animations.push_back(std::move(a));
    else
        model.diagnostics.push_back(diagnostic);
}

namespace {
// Lets a unique_ptr free a model through destroy_model, so an exception while animations are read
// does not leak it.
struct ModelDeleter {
    void operator()(Model* m) const { destroy_model(m); }
};

}  // namespace

Model* load_flightgear_model_from_memory(const uint8_t* bytes, size_t size, const std::string& path,
                                         LoadFiles* files) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(bytes, size, pugi::parse_default, pugi::encoding_auto);
    if (!parsed) {
        // The parser's offset is clamped to the buffer before the count below: a negative one
        // becomes 0 and one past the end becomes size.
        const size_t upto =
            std::min<size_t>(parsed.offset < 0 ? 0 : static_cast<size_t>(parsed.offset), size);
        const size_t line = 1 + static_cast<size_t>(std::count(bytes, bytes + upto, '\n'));
        set_error("Invalid FlightGear model XML: " + std::string(parsed.description()) + " (line " +
                  std::to_string(line) + ")");
        return nullptr;
    }
    XmlNode root;
    std::string error;
    if (!convert_xml(doc, root, 0, error)) {
        set_error("Invalid FlightGear model XML: " + error + ": " + path);
        return nullptr;
    }
    // The tree in root is an independent copy, so the parser's memory can be released before the
    // geometry is loaded.
    doc.reset();
    const XmlNode* list = child(root, "PropertyList");
    // Only a path directly under PropertyList counts; one nested deeper is not found.
    const std::string geometry = list ? text(*list, "path") : std::string();
    if (geometry.empty()) {
        set_error("FlightGear model XML has no direct <path> entry");
        return nullptr;
    }
    std::string reference = geometry;
    // Backslashes become forward slashes, so references written in Windows style also resolve on
    // other systems.
    std::replace(reference.begin(), reference.end(), '\\', '/');
    // The one rule of every reference inside a model (no lexical shortcut: "link/../m.ac"
    // goes where the system takes it, as an OBJ's mtllib does).
    std::filesystem::path target;
    if (!resolve_model_reference(path, reference, target, error)) {
        set_error(error);
        return nullptr;
    }
    const std::string resolved = target.string();
    // The geometry is a reference like any other: read under the reference cap, and what it
    // references in turn under this load's budget.
    LoadFiles own(path);
    // The caller's file budget is used when there is one, so nested references share it; otherwise
    // the local one serves this load.
    std::unique_ptr<Model, ModelDeleter> model(
        load_referenced_model(resolved, files ? *files : own));
    if (!model) return nullptr;
    // Animations are added last, after the geometry's own loader has built the model they refer to
    // by part name.
    find_animations(*list, *model, 0);
    // Ownership passes to the caller here.
    return model.release();
}
}  // namespace detail

Model* load_flightgear_model(const std::string& path) {
    return detail::guarded_load([&]() -> Model* {
        std::vector<uint8_t> bytes;
        std::string reason;
        if (!detail::read_model_file(path, bytes, reason)) {
            detail::set_error("Unable to open FlightGear model XML: " + path + ": " + reason);
            return nullptr;
        }
        // No file budget is passed, so a top-level load starts one of its own.
        return detail::load_flightgear_model_from_memory(bytes.data(), bytes.size(), path);
    });
}
}  // namespace tv
