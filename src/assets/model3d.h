// model3d.h: loaded 3D models (parts, nodes, clips, skins), their loaders, drawing and release.
#pragma once

#include "core/types.h"
#include "fx3d/surface3d.h"

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tv {

struct Bitmap;

// One drawable piece of a model.
struct ModelPart {
    std::string name;
    Mesh* mesh = nullptr;  // one of the model's meshes
    Material material;     // its alpha byte is the part's base opacity; draws use a copy
    glm::mat4 transform = glm::mat4(1.0f);
    int node = -1;          // node whose world matrix becomes `transform`; -1 none
    int skin_binding = -1;  // -1: not skinned
    bool visible = true;
    glm::vec3 bounds_min = glm::vec3(0.0f);
    glm::vec3 bounds_max = glm::vec3(0.0f);
    bool has_bounds = false;
};

struct ModelNode {
    std::string name;
    int parent = -1;
    glm::vec3 translation = glm::vec3(0.0f);
    glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);  // stored x, y, z, w
    glm::vec3 scale = glm::vec3(1.0f);
    glm::vec3 rest_translation = glm::vec3(0.0f);
    glm::quat rest_rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    glm::vec3 rest_scale = glm::vec3(1.0f);
    bool has_matrix = false;
    glm::mat4 matrix = glm::mat4(1.0f);
    bool animated = false;
};

struct ModelChannel {
    int node = 0;
    int path = 0;           // 0 translation, 1 rotation, 2 scale
    int interpolation = 0;  // 0 LINEAR, 1 STEP, 2 CUBICSPLINE
    std::vector<float> times;
    std::vector<float> values;
};

struct ModelClip {
    std::string name;
    float duration = 0.0f;
    std::vector<ModelChannel> channels;
};

struct ModelSkin {
    std::string name;
    std::vector<int> joints;
    std::vector<glm::mat4> inverse_bind_matrices;
};

struct ModelSkinBinding {
    int part = -1;
    int skin = -1;
    std::vector<glm::uvec4> joints;  // per mesh vertex: four slots into the skin's joints
    std::vector<glm::vec4> weights;
    std::vector<Vertex3D> skinned_vertices;  // working copy of the skinning pass
};

// A part animation driven by a model property: 0 rotate, 1 translate, 2 spin, 3 blend.
struct ModelAnimation {
    int32_t type = 0;
    std::string property;
    std::vector<std::string> objects;  // part names, compared exactly
    glm::vec3 axis = glm::vec3(0.0f, 1.0f, 0.0f);
    glm::vec3 center = glm::vec3(0.0f);
    float factor = 1.0f;
    float offset = 0.0f;   // degrees for rotate and spin, model units for translate
    float minimum = 0.0f;  // blend alpha clamp
    float maximum = 1.0f;
    std::vector<glm::vec2> interpolation;  // (input, output), inputs ascending
};

// A condition over model properties: 0 set, 1 <, 2 >, 3 ==, 4 !=, 5 <=, 6 >=, 7 and, 8 or, 9 not.
struct ModelCondition {
    uint32_t type = 0;
    std::string property;
    float value = 0.0f;
    std::vector<ModelCondition> conditions;

    ModelCondition() = default;
    ModelCondition(const ModelCondition&) = default;
    ModelCondition(ModelCondition&&) = default;
    ModelCondition& operator=(const ModelCondition&) = default;
    ModelCondition& operator=(ModelCondition&&) = default;
    // Deep trees are taken apart without recursing once per level.
    ~ModelCondition();
};

// Deepest condition tree the readers accept and evaluation follows.
constexpr int max_condition_depth = 64;

// Hides the named parts while the condition is false.
struct ModelVisibility {
    std::vector<std::string> objects;
    ModelCondition condition;
};

// Created by the loaders; released only with destroy_model, which frees the meshes and
// textures listed here (parts borrow them).
struct Model {
    std::vector<ModelPart> parts;
    std::vector<Mesh*> meshes;
    std::vector<Bitmap*> textures;
    std::vector<ModelAnimation> animations;
    std::vector<ModelVisibility> visibility;
    std::unordered_map<std::string, float> properties;
    std::vector<std::string> diagnostics;  // file content a reader skipped, one text each
    std::vector<ModelNode> nodes;
    std::vector<ModelClip> clips;
    std::vector<ModelSkin> skins;
    std::vector<ModelSkinBinding> skin_bindings;
    int active_clip = -1;
    float clip_time = 0.0f;
    float clip_speed = 1.0f;
    bool clip_loop = true;
};

// Chooses the reader by the file name's extension (".obj", ".gltf", ".glb", ".ac"), in any
// case. Null with the reader's message, or "Unsupported model format: <path>".
Model* load_model(const std::string& path);

// OBJ geometry as one mesh in one vertex colour; the material library is not read.
Mesh* load_obj_mesh(const std::string& path, Colour colour);
Mesh* load_obj_mesh_from_memory(const char* data, uint64_t size, Colour colour);
// OBJ with its MTL materials: one part per material group.
Model* load_obj_model(const std::string& path);
// glTF 2.0 as JSON text or a GLB container, told apart by the file's content.
Model* load_gltf_model(const std::string& path);

// Keyframe clips. Every call accepts a null model; a failure sets the last error.
int find_model_clip(const Model* model, const std::string& name);  // first match; -1 none
float model_clip_duration(const Model* model, int clip);
bool model_clip_playing(const Model* model);
// Poses the nodes at `time`, then the parts' matrices and the skinned meshes.
bool sample_model_clip(Model* model, int clip, float time, bool loop, bool reset_pose);
bool sample_model_clip(Model* model, const std::string& name, float time, bool loop,
                       bool reset_pose);
// A negative speed starts at the clip's end; a non-finite one plays at 1.
bool play_model_clip(Model* model, const std::string& name, bool loop, float speed);
// Advances the playing clip; a clip that does not loop shows its end pose and then stops.
void update_model_clip(Model* model, float elapsed);
void reset_model_pose(Model* model);
void stop_model_clip(Model* model);

// AC3D (AC3Db or AC3Dc): one part per object and material, in depth-first object order.
Model* load_ac3d_model(const std::string& path);

// A FlightGear PropertyList XML wrapper: the geometry its <path> names, loaded through
// load_model, with its animation elements as animations and visibility rules; elements that
// cannot be used leave one text each in `diagnostics`.
Model* load_flightgear_model(const std::string& path);

// The engine's animation JSON. Loading appends the file's animations and visibility rules
// only when every entry is valid; saving replaces the file only once the new text is written.
bool load_model_animations_json(Model* model, const std::string& path);
bool save_model_animations_json(const Model* model, const std::string& path);

// Sets a property some animation or visibility rule of the model reads; false with the last
// error otherwise, or for a null model, an empty name or a value that is not finite.
bool set_model_property(Model* model, const std::string& name, float value);

// Draws every visible part; false when any part's draw failed or the model is null.
bool draw_model(const Model* model, const glm::mat4& world);
bool model_part_is_visible(const Model* model, const ModelPart& part);
// Frees the model's meshes, then its textures, then the model; nothing for null.
void destroy_model(Model* model);

namespace detail {
// The animation's output for property value x: its table, or offset + x * factor.
float animation_value(const ModelAnimation& animation, float x);
bool evaluate_condition(const ModelCondition& condition, const Model& model);
glm::mat4 model_animation_transform(const Model& model, const ModelPart& part);
float model_animation_alpha(const Model& model, const ModelPart& part);
bool model_part_visible(const Model& model, const ModelPart& part);
}  // namespace detail

}  // namespace tv
