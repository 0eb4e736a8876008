// obj_fuzz.cpp: the OBJ parser, the mesh it builds (tangents included) and the MTL parser on
// arbitrary text. Meshes are deferred, so no renderer is needed.
#include "assets/model3d.h"
#include "assets/obj_loader.h"
#include "fx3d/surface3d_internal.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<tv::detail::DeferredMesh> deferred;
    {
        tv::detail::DeferredMeshScope scope(deferred);
        tv::Mesh* mesh = tv::load_obj_mesh_from_memory(text, size, tv::Colour(10, 20, 30, 40));
        if (mesh && (mesh->index_count % 3 != 0 || mesh->indices.size() != mesh->index_count))
            std::abort();
        if (mesh)
            for (uint32_t i : mesh->indices)
                if (i >= mesh->vertex_count) std::abort();
        tv::destroy_mesh(mesh);
    }
    const std::vector<uint8_t> bytes(data, data + size);
    const tv::detail::MtlLibrary lib = tv::detail::parse_mtl(bytes);
    for (const auto& entry : lib)
        if (entry.second.colour.a != 255) std::abort();
    return 0;
}
