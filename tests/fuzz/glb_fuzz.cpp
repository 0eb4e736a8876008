// glb_fuzz.cpp: the GLB container: the input is the chunk stream after a 12-byte "glTF"
// header, so every input takes the chunk scan; what loads is then played and skinned.
#include "assets/gltf_loader.h"
#include "assets/model3d.h"
#include "fx3d/surface3d_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Sized once and filled: GCC 12 takes the growing insert after a 12-byte list for an
    // out-of-bounds copy in ThreadSanitizer builds.
    static const uint8_t header[12] = {'g', 'l', 'T', 'F', 2, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> bytes(sizeof header + size);
    std::memcpy(bytes.data(), header, sizeof header);
    if (size > 0) std::memcpy(bytes.data() + sizeof header, data, size);
    std::vector<tv::detail::DeferredMesh> deferred;
    tv::detail::DeferredMeshScope scope(deferred);
    tv::Model* m = tv::detail::load_gltf_from_memory(bytes, "/nonexistent-fuzz-folder/in.glb");
    if (!m) return 0;
    if (m->parts.empty() || m->meshes.size() != deferred.size()) std::abort();
    for (size_t c = 0; c < m->clips.size() && c < 4; ++c)
        tv::sample_model_clip(m, static_cast<int>(c), 0.61f, true, true);
    tv::reset_model_pose(m);
    tv::destroy_model(m);
    return 0;
}
