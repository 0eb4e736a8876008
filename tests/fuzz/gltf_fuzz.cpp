// gltf_fuzz.cpp: the glTF loader on arbitrary bytes (JSON text or a GLB container, told apart
// by the content), then clip playback and skinning of whatever loads. Meshes are deferred, so
// no renderer is needed; file URIs name a folder that does not exist.
#include "assets/gltf_loader.h"
#include "assets/model3d.h"
#include "fx3d/surface3d_internal.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<tv::detail::DeferredMesh> deferred;
    tv::detail::DeferredMeshScope scope(deferred);
    tv::Model* m = tv::detail::load_gltf_from_memory(bytes, "/nonexistent-fuzz-folder/in.gltf");
    if (!m) return 0;
    if (m->parts.empty() || m->meshes.size() != deferred.size()) std::abort();
    for (const tv::ModelPart& p : m->parts)
        if (!p.mesh || p.mesh->indices.size() != p.mesh->index_count) std::abort();
    for (size_t c = 0; c < m->clips.size() && c < 4; ++c) {
        tv::sample_model_clip(m, static_cast<int>(c), 0.37f, true, true);
        tv::sample_model_clip(m, static_cast<int>(c), m->clips[c].duration * 0.5f, false, false);
    }
    tv::stop_model_clip(m);
    tv::destroy_model(m);
    return 0;
}
