// ac3d_fuzz.cpp: the AC3D reader and geometry builder on arbitrary text. Meshes are deferred,
// so no renderer is needed; textures are looked up beside a folder that does not exist.
#include "assets/ac3d.h"
#include "fx3d/surface3d_internal.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<tv::detail::DeferredMesh> deferred;
    tv::detail::DeferredMeshScope scope(deferred);
    tv::Model* m = tv::detail::load_ac3d_model_from_memory(
        std::string_view(reinterpret_cast<const char*>(data), size), "/nonexistent/fuzz.ac");
    if (m) {
        if (m->parts.empty() || m->parts.size() != m->meshes.size()) std::abort();
        for (const tv::ModelPart& p : m->parts) {
            if (!p.mesh || p.mesh->indices.size() % 3 != 0) std::abort();
            for (uint32_t i : p.mesh->indices)
                if (i >= p.mesh->vertex_count) std::abort();
        }
    }
    tv::destroy_model(m);
    return 0;
}
