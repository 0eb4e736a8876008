// glsl_fuzz.cpp: the GLSL rewriting of the Direct3D 12 backend on arbitrary text, as a vertex
// stage and then as the fragment stage of the same program, checking the reflection it keeps.
#include "backends/d3d12/d3d12_glsl.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using tv::detail::TranslatedShader;

void check(const TranslatedShader& out, const std::string& result) {
    if (result.rfind("#version 450\n", 0) != 0) std::abort();
    if (out.params_size % 16 != 0 || out.params_size > tv::detail::glsl_params_limit) std::abort();
    for (const auto& [name, u] : out.uniforms)
        if (uint64_t{u.offset} + u.size > out.params_size) std::abort();
    for (size_t i = 0; i < out.image_bindings.size(); ++i) {
        if (out.image_bindings[i] >= tv::detail::glsl_image_binding_limit) std::abort();
        if (std::count(out.image_bindings.begin(), out.image_bindings.end(),
                       out.image_bindings[i]) != 1)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string source(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> samplers;
    TranslatedShader vertex, fragment;
    std::string result, error;
    if (tv::detail::preprocess_glsl(source, tv::detail::TranslateStage::Vertex, nullptr, &samplers,
                                    vertex, result, error))
        check(vertex, result);
    result.clear();
    if (tv::detail::preprocess_glsl(source, tv::detail::TranslateStage::Fragment,
                                    &vertex.vertex_outputs, &samplers, fragment, result, error))
        check(fragment, result);
    // The shared list names each sampler once.
    for (size_t i = 0; i < samplers.size(); ++i)
        if (std::count(samplers.begin(), samplers.end(), samplers[i]) != 1) std::abort();
    return 0;
}
