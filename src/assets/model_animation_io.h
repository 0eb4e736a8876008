// model_animation_io.h: what the PropertyList XML reader and the animation JSON reader and
// writer share with their tests: the reader's own element tree and its text helpers.
#pragma once

#include "assets/model3d.h"

#include <map>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
}

namespace tv::detail {

// Deepest element nesting copied out of an XML document.
constexpr int max_xml_depth = 256;

struct XmlNode {
    std::string name;  // empty for the document itself
    std::string text;  // direct character data, untrimmed
    std::map<std::string, std::string> attributes;
    std::vector<XmlNode> children;

    XmlNode() = default;
    XmlNode(XmlNode&&) = default;
    XmlNode& operator=(XmlNode&&) = default;
    // Taken apart without recursing once per level.
    ~XmlNode();
};

// Copies the pugixml node's attributes, elements and text; false past max_xml_depth.
bool convert_xml(const pugi::xml_node& source, XmlNode& target, int depth, std::string& error);
// Strips " \t\r\n" from both ends.
std::string trim(const std::string& s);
// The first child of that exact name, or null.
const XmlNode* child(const XmlNode& node, const std::string& name);
// The trimmed text of the first child of that name; empty when there is none.
std::string text(const XmlNode& node, const std::string& name);
// One finite float as the classic-locale stream reads it; text after the number is ignored.
bool parse_float(const std::string& s, float& value);
bool read_xml_condition(const XmlNode& element, ModelCondition& condition, std::string& error);
// Animation elements below `node` (not inside another animation) into the model.
void find_animations(const XmlNode& node, Model& model, int depth = 0);

class LoadFiles;
// The PropertyList reader over the file's bytes; `path` anchors the geometry reference, which
// is read, with what it references, through `files` (a budget of its own when null).
Model* load_flightgear_model_from_memory(const uint8_t* bytes, size_t size, const std::string& path,
                                         LoadFiles* files = nullptr);

// A model file named inside another, chosen by extension as load_model chooses, read through
// the load's files (under the reference cap) and loaded with its references in the same load.
Model* load_referenced_model(const std::string& path, LoadFiles& files);

// The animation JSON reader over text in memory: all or nothing. `path`, when given, is named
// in the message about a bad entry.
bool load_model_animations_json_text(Model& model, const std::string& text,
                                     const std::string& path = std::string());
// The document the writer writes, or false with the last error set.
bool model_animations_json_text(const Model& model, std::string& out);

}  // namespace tv::detail
