// model_refs_fuzz.cpp: the model loaders on arbitrary bytes whose references resolve inside a
// small real folder, so the reference layer is reached: the first byte picks OBJ, glTF, AC3D
// or PropertyList XML, the rest is the model file, read as if it stood in that folder. The
// folder holds a material library, a texture, a buffer, a model for the XML wrapper, a sibling
// folder reached through "..", a link to it, a link loop and a FIFO (which must never block).
#include "assets/ac3d.h"
#include "assets/file_ref.h"
#include "assets/gltf_loader.h"
#include "assets/model3d.h"
#include "assets/model_animation_io.h"
#include "assets/obj_loader.h"
#include "fx3d/surface3d_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {
namespace fs = std::filesystem;

fs::path folder;

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string floats(std::initializer_list<float> v) {
    std::string out;
    for (float f : v) out.append(reinterpret_cast<const char*>(&f), sizeof f);
    return out;
}

// A 2 x 1 24-bit BMP: no checksums to get right, and SDL_image reads it.
std::string bmp() {
    auto u32 = [](uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::string pixels = std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8);
    return "BM" + u32(14 + 40 + 8) + u32(0) + u32(14 + 40) + u32(40) + u32(2) + u32(1) + u16(1) +
           u16(24) + u32(0) + u32(8) + u32(2835) + u32(2835) + u32(0) + u32(0) + pixels;
}

void make_folder() {
    folder = fs::temp_directory_path() / ("torvak_model_refs_fuzz_" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder / "model", ec);
    fs::create_directories(folder / "sibling", ec);
    const fs::path m = folder / "model";
    put(m / "tex.bmp", bmp());
    put(m / "cube.mtl",
        "newmtl red\nKd 1 0 0\nmap_Kd tex.bmp\nnewmtl far\nmap_Kd ../sibling/far.bmp\n");
    put(m / "tri.obj", "mtllib cube.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n");
    put(m / "tri.bin", floats({0, 0, 0, 1, 0, 0, 0, 1, 0}));
    put(m / "tri.ac", "AC3Db\nMATERIAL \"m\" rgb 1 1 1 amb 0 0 0 emis 0 0 0 spec 0 0 0 shi 0 "
                      "trans 0\nOBJECT world\nkids 1\nOBJECT poly\ntexture \"tex.bmp\"\n"
                      "numvert 3\n0 0 0\n1 0 0\n0 1 0\nnumsurf 1\nSURF 0x10\nmat 0\nrefs 3\n"
                      "0 0 0\n1 1 0\n2 0 1\nkids 0\n");
    put(folder / "sibling" / "far.bmp", bmp());
    put(folder / "sibling" / "far.mtl", "newmtl blue\nKd 0 0 1\nmap_Kd far.bmp\n");
    fs::create_directory_symlink("../sibling", m / "link", ec);
    fs::create_symlink("loop_b", m / "loop_a", ec);
    fs::create_symlink("loop_a", m / "loop_b", ec);
    mkfifo((m / "pipe.mtl").c_str(), 0600);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_folder();
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t kind = data[0] % 4;
    ++data;
    --size;
    static const char* const names[] = {"in.obj", "in.gltf", "in.ac", "in.xml"};
    const std::string path = (folder / "model" / names[kind]).string();
    std::vector<tv::detail::DeferredMesh> deferred;
    tv::detail::DeferredMeshScope scope(deferred);
    tv::Model* m = nullptr;
    switch (kind) {
    case 0: {
        tv::detail::LoadFiles files(path);
        m = tv::detail::load_obj_model_from_bytes(std::vector<uint8_t>(data, data + size), path,
                                                  files);
        break;
    }
    case 1:
        m = tv::detail::load_gltf_from_memory(std::vector<uint8_t>(data, data + size), path);
        break;
    case 2:
        m = tv::detail::load_ac3d_model_from_memory(
            std::string_view(reinterpret_cast<const char*>(data), size), path);
        break;
    default:
        m = tv::detail::load_flightgear_model_from_memory(data, size, path);
        break;
    }
    tv::destroy_model(m);
    return 0;
}
