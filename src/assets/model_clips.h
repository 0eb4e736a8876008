// model_clips.h: node poses and CPU skinning shared by the clip functions and the glTF loader.
#pragma once

#include "assets/model3d.h"

#include <glm/glm.hpp>

namespace tv::detail {

// The node's local matrix: its fixed matrix until a clip animates it, else T * R * S.
glm::mat4 node_local(const ModelNode& node);

// The product of the local matrices from the node up its parent chain; identity for an invalid
// index. At most one step per node, so a parent cycle ends.
glm::mat4 node_world(const Model& model, int index);

// Skins every bound mesh on the CPU from the current node pose and uploads the result, except
// on loader worker threads and for meshes whose upload is still deferred.
void skin_model_parts(Model& model);

}  // namespace tv::detail
