// renderer.cpp: the renderer factory and the record of which optional operations each backend has.
#include "core/renderer.h"

#include <map>
#include <mutex>

namespace tv::detail {
namespace {

// Picks the renderer for a backend and answers which optional operations its class overrides.
// make_renderer stores a class's set here under its type before constructing the object, and
// renderer_overrides finds it later by the object's dynamic type. One mutex covers both sides; the
// factory override is kept apart, without a lock.
struct OpRegistry {
    std::mutex mutex;
    std::map<std::type_index, RendererOpSet> ops;
};

OpRegistry& op_registry() {
    static OpRegistry registry;
    return registry;
}

RendererFactory& factory_override() {
    static RendererFactory factory;
    return factory;
}

}  // namespace

void register_renderer_ops(std::type_index type, const RendererOpSet& ops) {
    OpRegistry& registry = op_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.ops[type] = ops;
}

bool renderer_overrides(const Renderer* renderer, RendererOp op) {
    if (!renderer || op == RendererOp::count) return false;
    OpRegistry& registry = op_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Dereferencing makes typeid yield the most derived class, so a subclass built without
    // make_renderer does not inherit its base's entry.
    auto it = registry.ops.find(std::type_index(typeid(*renderer)));
    if (it == registry.ops.end()) return false;
    return it->second.test(static_cast<size_t>(op));
}

const char* renderer_op_name(RendererOp op) {
    switch (op) {
// Every listed operation becomes a case: flush_2d returns "flush_2d", and a new list entry needs
// no edit here.
#define TV_RENDERER_OP_NAME(name)                                                                  \
    case RendererOp::name:                                                                         \
        return #name;
        TV_RENDERER_OPTIONAL_OPS(TV_RENDERER_OP_NAME)
#undef TV_RENDERER_OP_NAME
    case RendererOp::count:
        break;
    }
    return "unknown";
}

std::unique_ptr<Renderer> create_renderer(GraphicsBackend backend) {
    // The override is asked first for any backend value, and even a null from it is final.
    if (factory_override()) return factory_override()(backend);
    switch (backend) {
    case GraphicsBackend::OpenGL:
        return create_gl_renderer();
    case GraphicsBackend::Vulkan:
        return create_vulkan_renderer();
    case GraphicsBackend::Direct3D12:
        return create_d3d12_renderer();
    }
    return nullptr;
}

void set_renderer_factory_override(RendererFactory factory) {
    factory_override() = std::move(factory);
}

}  // namespace tv::detail
