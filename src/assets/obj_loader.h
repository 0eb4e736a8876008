// obj_loader.h: the OBJ parser's records and the helpers the model readers share.
#pragma once

#include "assets/model3d.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tv::detail {

// Corner -> vertex index of one group, keyed on the resolved absolute indices (so relative
// indices name the same vertex wherever they appear) and on the corner's written shape (which
// fields it has), so "1//2" and "1/0/2" stay two vertices as they were.
class CornerMap {
public:
    static constexpr uint32_t absent = 0xffffffffu;
    // The vertex of the corner, or `absent`.
    uint32_t find(uint32_t p, uint32_t t, uint32_t n, uint32_t shape) const;
    void insert(uint32_t p, uint32_t t, uint32_t n, uint32_t shape, uint32_t vertex);
    void reserve(size_t n);
    size_t size() const { return count; }

private:
    struct Slot {
        uint64_t a = 0;  // position | texture coordinate << 32
        uint64_t b = 0;  // normal | shape << 32 | 1 << 40 when used
        uint32_t vertex = 0;
    };
    size_t slot_of(uint64_t a, uint64_t b) const;
    void grow();
    void rehash(size_t size);
    std::vector<Slot> slots;
    size_t count = 0;
};

struct ObjGroup {
    std::string name;  // the "usemtl" name; empty before the first one
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
    std::vector<bool> has_normal;
    CornerMap corner_vertices;
};

struct ObjData {
    std::vector<ObjGroup> groups;
    std::string mtllib;
};

// One material of an MTL library.
struct MtlEntry {
    Colour colour = Colour(255, 255, 255, 255);
    std::string diffuse_map;
    std::string normal_map;
};
using MtlLibrary = std::map<std::string, MtlEntry>;
MtlLibrary parse_mtl(const std::vector<uint8_t>& bytes);

// Parses OBJ text; on failure the last error holds the reason and where (`name`, when given,
// and the line), and `out` is left unspecified.
bool parse_obj(const char* data, uint64_t size, Colour colour, ObjData& out,
               const std::string& name = std::string());

// Replaces `out` with the file's bytes; false only when the file cannot be opened (a FIFO or a
// device counts as that) or is larger than a model file may be.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out);

class LoadFiles;
// The OBJ model loader on the file's bytes; what the file references is read through `files`.
Model* load_obj_model_from_bytes(std::vector<uint8_t> bytes, const std::string& path,
                                 LoadFiles& files);

uint8_t to_byte(double value);

// Normals for the vertices that have none, from the area-weighted faces around them.
void generate_missing_normals(std::vector<Vertex3D>& vertices, const std::vector<uint32_t>& indices,
                              const std::vector<bool>& has_normal);

}  // namespace tv::detail
