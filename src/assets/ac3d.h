// ac3d.h: the records of an AC3D file as read, and the reader and builder that share them.
#pragma once

#include "assets/model3d.h"

#include <glm/glm.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tv::detail {

struct AcMaterial {
    std::string name;
    Colour colour = Colour(255, 255, 255, 255);
};

struct AcRef {
    int32_t index = 0;
    glm::vec2 uv = glm::vec2(0.0f);
};

struct AcSurface {
    uint32_t flags = 0;
    int32_t material = 0;
    std::vector<AcRef> refs;
};

struct AcObject {
    std::string type;
    std::string name;
    std::string texture;
    glm::vec2 texrep = glm::vec2(1.0f);
    glm::vec2 texoff = glm::vec2(0.0f);
    glm::mat4 transform = glm::mat4(1.0f);
    std::vector<glm::vec3> vertices;
    std::vector<AcSurface> surfaces;
    std::vector<AcObject> kids;
};

// Deepest object nesting accepted: the reader and the builder recurse once per level.
constexpr int max_ac3d_depth = 256;

// The lines of a file: a line feed ends a line, one carriage return before it is dropped.
std::vector<std::string_view> split_ac3d_lines(std::string_view text);

// The text between a line's first two double quotes; empty when it has fewer.
std::string quoted_value(std::string_view line);
bool parse_ac3d_material(std::string_view line, AcMaterial& out);
// One object block and its subtree from lines[pos]; `pos` moves past what was read.
bool parse_object(const std::vector<std::string_view>& lines, size_t& pos, AcObject& object,
                  std::string& error, int depth = 0);

using AcTextureCache = std::map<std::string, Bitmap*>;
class LoadFiles;
// The object's parts, meshes and textures, then its children's; false with the last error set,
// leaving what was added in the model. Textures are read through `files`.
bool append_object(Model& model, const AcObject& object, const glm::mat4& parent,
                   const std::vector<AcMaterial>& materials, const std::filesystem::path& directory,
                   const std::string& model_path, AcTextureCache& cache, LoadFiles& files,
                   int depth = 0);

// The reader over text in memory; `path` names the file in messages and anchors textures,
// which are read through `files` (a budget of its own when null).
Model* load_ac3d_model_from_memory(std::string_view text, const std::string& path,
                                   LoadFiles* files = nullptr);

}  // namespace tv::detail
