// model_skin.cpp: CPU skinning of the model's bound meshes from the current node pose.
#include "assets/async_load.h"
#include "assets/model_clips.h"

#include <glm/glm.hpp>

#include <cmath>

namespace tv::detail {
namespace {

void transform_direction(const glm::mat3& m, float* v) {
    glm::vec3 r = m * glm::vec3(v[0], v[1], v[2]);
    const float len2 = glm::dot(r, r);
    if (len2 > 0.0f) r /= std::sqrt(len2);
    v[0] = r.x;
    v[1] = r.y;
    v[2] = r.z;
}

bool all_zero(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (m[c][r] != 0.0f) return false;
    return true;
}

}  // namespace

void skin_model_parts(Model& model) {
    std::vector<glm::mat4> joint_matrices;
    // World matrices of the joint nodes, each walked once per call: a skin listing one deep
    // node many times must not walk its parent chain again for every entry.
    std::vector<glm::mat4> world(model.nodes.size());
    std::vector<bool> known(model.nodes.size(), false);
    auto joint_world = [&](int node) {
        if (node < 0 || static_cast<size_t>(node) >= model.nodes.size()) return glm::mat4(1.0f);
        if (!known[size_t(node)]) {
            world[size_t(node)] = node_world(model, node);
            known[size_t(node)] = true;
        }
        return world[size_t(node)];
    };
    for (ModelSkinBinding& b : model.skin_bindings) {
        if (b.part < 0 || static_cast<size_t>(b.part) >= model.parts.size()) continue;
        if (b.skin < 0 || static_cast<size_t>(b.skin) >= model.skins.size()) continue;
        Mesh* mesh = model.parts[static_cast<size_t>(b.part)].mesh;
        if (!mesh || mesh->vertices.size() != b.joints.size()) continue;
        if (b.weights.size() != b.joints.size()) continue;
        const ModelSkin& skin = model.skins[static_cast<size_t>(b.skin)];

        joint_matrices.assign(skin.joints.size(), glm::mat4(1.0f));
        for (size_t j = 0; j < skin.joints.size(); ++j) {
            const glm::mat4 inverse_bind = j < skin.inverse_bind_matrices.size()
                                               ? skin.inverse_bind_matrices[j]
                                               : glm::mat4(1.0f);
            joint_matrices[j] = joint_world(skin.joints[j]) * inverse_bind;
        }

        b.skinned_vertices = mesh->vertices;  // the bind pose; the mesh's copy stays
        for (size_t i = 0; i < b.skinned_vertices.size(); ++i) {
            glm::mat4 s(0.0f);
            for (int k = 0; k < 4; ++k) {
                const uint32_t j = b.joints[i][k];
                const float w = b.weights[i][k];
                if (w > 0.0f && j < joint_matrices.size()) s += w * joint_matrices[j];
            }
            if (all_zero(s)) continue;  // no usable influence: stays in bind pose
            Vertex3D& v = b.skinned_vertices[i];
            const glm::vec4 p = s * glm::vec4(v.position[0], v.position[1], v.position[2], 1.0f);
            v.position[0] = p.x;
            v.position[1] = p.y;
            v.position[2] = p.z;
            const glm::mat3 s3(s);
            transform_direction(s3, v.normal);
            transform_direction(s3, v.tangent);
        }

        // A loader worker owns no renderer, and a deferred mesh has nothing to update yet: its
        // pending upload sends the bind pose.
        if (is_async_worker_thread() || mesh->id == 0) continue;
        update_mesh_vertices(mesh, b.skinned_vertices);
    }
}

}  // namespace tv::detail
