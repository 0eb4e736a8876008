// model3d.cpp: the model loader entry, drawing, visibility and destruction.
#include "assets/model3d.h"

#include "assets/ac3d.h"
#include "assets/file_ref.h"
#include "assets/gltf_loader.h"
#include "assets/model_animation_io.h"
#include "assets/obj_loader.h"
#include "core/error_internal.h"
#include "core/resource.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <new>

namespace tv {

namespace {
// The last file-name component's extension, lower-cased; "." and ".." and names whose only dot
// leads have none.
std::string model_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // for which it is undefined. "Ship.OBJ" yields ".obj".
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}
}  // namespace

Model* load_model(const std::string& path) {
    std::string ext;
    try {
        // Building the path and its strings can throw; the catch turns any standard exception into
        // a null result with the last error set.
        ext = model_extension(path);
    } catch (const std::exception&) {
        detail::set_error("Out of memory");
        return nullptr;
    }
    if (ext == ".obj") return load_obj_model(path);
    if (ext == ".ac") return load_ac3d_model(path);
    if (ext == ".gltf" || ext == ".glb") return load_gltf_model(path);
    detail::set_error("Unsupported model format: " + path);
    return nullptr;
}

namespace detail {
// Picks the reader as load_model does, but takes the bytes from `files` and hands `files` on to
// the reader. Exceptions from the extension step pass to the caller here.
Model* load_referenced_model(const std::string& path, LoadFiles& files) {
    const std::string ext = model_extension(path);
    const char* open_text = ext == ".obj"                     ? "Unable to open OBJ file: "
                            : ext == ".ac"                    ? "Unable to open AC3D model: "
                            : ext == ".gltf" || ext == ".glb" ? "Unable to open glTF file: "
                                                              : nullptr;
    // An unsupported extension is rejected before anything is read.
    if (!open_text) {
        set_error("Unsupported model format: " + path);
        return nullptr;
    }
    std::string reason;
    SharedBytes bytes = files.read_path(path, reason);
    if (!bytes) {
        set_error(open_text + path + ": " + reason);
        return nullptr;
    }
    if (ext == ".obj") return load_obj_model_from_bytes(*bytes, path, files);
    if (ext == ".ac")
        return load_ac3d_model_from_memory(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path,
            &files);
    // Only .gltf and .glb can get here, since a null open_text has already returned.
    return load_gltf_from_memory(*bytes, path, &files);
}
}  // namespace detail

bool draw_model(const Model* model, const glm::mat4& world) {
    if (!model) {
        detail::set_error("draw_model requires a model");
        return false;
    }
    // One failed part does not end the loop: later parts are still drawn and the result is false.
    bool ok = true;
    for (const ModelPart& part : model->parts) {
        if (!detail::model_part_visible(*model, part)) continue;
        // A NaN alpha fails the >= test below, so the part is skipped and lroundf never sees it.
        const float a = detail::model_animation_alpha(*model, part);
        // The threshold is one half, not zero: a drawn part's alpha byte is 128 to 255.
        if (!(a >= 0.5f)) continue;
        Material material = part.material;
        // Without the cap, an alpha of 1.5 would round to 383 and wrap to 127 in the byte.
        material.colour.a = a > 1.0f ? 255 : static_cast<uint8_t>(std::lroundf(255.0f * a));
        // Applied right to left: the part's own transform, then its animation, then the world
        // placement.
        const glm::mat4 matrix =
            world * detail::model_animation_transform(*model, part) * part.transform;
        if (!draw_mesh(part.mesh, matrix, material)) ok = false;
    }
    return ok;
}

// Alpha is not considered, so draw_model may still skip a part reported visible here.
bool model_part_is_visible(const Model* model, const ModelPart& part) {
    return model && detail::model_part_visible(*model, part);
}

void destroy_model(Model* model) {
    if (!model) return;
    // The lists hold raw pointers that deleting the model would not free. A pointer listed twice
    // would be destroyed twice.
    for (Mesh* m : model->meshes) destroy_mesh(m);
    for (Bitmap* b : model->textures) destroy_bitmap(b);
    delete model;
}

}  // namespace tv
