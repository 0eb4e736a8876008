// xml_fuzz.cpp: the PropertyList XML reader on arbitrary bytes: parsing, the copied tree and
// its animation elements (read into an empty model, whatever geometry the file names).
#include "assets/model_animation_io.h"
#include "fx3d/surface3d_internal.h"

#include <pugixml.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::vector<tv::detail::DeferredMesh> deferred;
        tv::detail::DeferredMeshScope scope(deferred);
        tv::destroy_model(
            tv::detail::load_flightgear_model_from_memory(data, size, "/nonexistent/fuzz.xml"));
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(data, size)) return 0;
    tv::detail::XmlNode root;
    std::string error;
    if (!tv::detail::convert_xml(doc, root, 0, error)) return 0;
    tv::Model model;
    tv::detail::find_animations(root, model);
    // What the reader keeps holds the records' promises.
    for (const tv::ModelAnimation& a : model.animations) {
        if (a.objects.empty() || !std::isfinite(a.factor) || !std::isfinite(a.offset)) std::abort();
        if (a.type == 3 && a.minimum > a.maximum) std::abort();
        for (size_t i = 1; i < a.interpolation.size(); ++i)
            if (!(a.interpolation[i - 1].x < a.interpolation[i].x)) std::abort();
    }
    for (const tv::ModelVisibility& v : model.visibility) {
        if (v.objects.empty()) std::abort();
        (void)tv::detail::evaluate_condition(v.condition, model);
    }
    return 0;
}
