// graphics_fx_compute.cpp: storage buffers, compute dispatch, ping-pong targets and the screen
// fade.
#include "fx3d/graphics_fx.h"

#include "core/display_internal.h"
#include "core/draw.h"
#include "core/error_internal.h"
#include "core/renderer.h"

#include <string>
#include <utility>

namespace tv {
namespace {

// A range inside the capacity, tested without a sum that could wrap.
bool range_fits(uint64_t size, uint64_t offset, uint64_t capacity) {
    return size <= capacity && offset <= capacity - size;
}

// Why a storage-buffer range was refused before the renderer saw it; empty when it was not.
std::string range_refusal(uint32_t live, uint64_t size, uint64_t offset, uint64_t capacity) {
    if (live == 0) return "it holds no buffer of the open display";
    if (size == 0) return "the size is 0 bytes";
    if (range_fits(size, offset, capacity)) return std::string();
    return std::to_string(size) + " bytes at offset " + std::to_string(offset) +
           " end past its size of " + std::to_string(capacity) + " bytes";
}

// Groups of `local` covering `total`: a remainder gets one more group. Never wraps.
uint32_t group_count(uint32_t total, uint32_t local) {
    return total / local + (total % local != 0 ? 1u : 0u);
}

}  // namespace

// Storage buffers.

StorageBuffer::StorageBuffer(uint64_t size) { create(size); }

StorageBuffer::~StorageBuffer() { destroy(); }

StorageBuffer::StorageBuffer(StorageBuffer&& other) noexcept
    : id(other.id), capacity(other.capacity), generation(other.generation) {
    other.id = 0;
    other.capacity = 0;
}

StorageBuffer& StorageBuffer::operator=(StorageBuffer&& other) noexcept {
    if (this == &other) return *this;
    destroy();
    id = other.id;
    capacity = other.capacity;
    generation = other.generation;
    other.id = 0;
    other.capacity = 0;
    return *this;
}

uint32_t StorageBuffer::handle() const {
    return generation == detail::display_generation() ? id : 0;
}

bool StorageBuffer::is_valid() const { return handle() != 0; }

uint64_t StorageBuffer::size_bytes() const { return is_valid() ? capacity : 0; }

bool StorageBuffer::create(uint64_t size) {
    destroy();
    if (size == 0) {
        detail::set_error("Unable to create the storage buffer: the size is 0 bytes");
        return false;
    }
    if (!detail::require_display("Unable to create the storage buffer")) return false;
    detail::Renderer* r = detail::active_renderer();
    uint32_t made = 0;
    if (!r->create_storage_buffer(size, made) || made == 0) {
        detail::set_error("Unable to create a storage buffer of " + std::to_string(size) +
                          " bytes on the graphics backend");
        return false;
    }
    id = made;
    capacity = size;
    generation = detail::display_generation();
    return true;
}

void StorageBuffer::destroy() {
    if (id == 0) return;
    // A buffer of an earlier display went with it.
    if (const uint32_t live = handle()) {
        if (detail::Renderer* r = detail::active_renderer()) r->destroy_storage_buffer(live);
    }
    id = 0;
    capacity = 0;
}

bool StorageBuffer::upload(const void* data, uint64_t size, uint64_t offset) {
    if (!detail::require_display("Unable to write the storage buffer")) return false;
    const uint32_t live = handle();
    const std::string refusal = range_refusal(live, size, offset, capacity);
    if (!refusal.empty()) {
        detail::set_error("Unable to write the storage buffer: " + refusal);
        return false;
    }
    if (detail::active_renderer()->upload_storage_buffer(live, offset, size, data, offset != 0))
        return true;
    detail::set_error("Unable to write the storage buffer on the graphics backend");
    return false;
}

bool StorageBuffer::readback(void* destination, uint64_t size, uint64_t offset) const {
    if (!detail::require_display("Unable to read the storage buffer back")) return false;
    const uint32_t live = handle();
    std::string refusal = range_refusal(live, size, offset, capacity);
    if (refusal.empty() && !destination) refusal = "no destination was given";
    if (!refusal.empty()) {
        detail::set_error("Unable to read the storage buffer back: " + refusal);
        return false;
    }
    if (detail::active_renderer()->readback_storage_buffer(live, offset, size, destination))
        return true;
    detail::set_error("Unable to read the storage buffer back from the graphics backend");
    return false;
}

bool StorageBuffer::bind(uint32_t binding) const {
    const uint32_t live = handle();
    detail::Renderer* r = detail::active_renderer();
    if (live == 0 || !r) return false;
    r->bind_storage_buffer(binding, live);
    return true;
}

// Compute.

void compute_barrier() {
    if (detail::Renderer* r = detail::active_renderer()) r->storage_barrier();
}

bool dispatch_compute_for(const Shader& shader, uint32_t total_x, uint32_t total_y,
                          uint32_t total_z, uint32_t local_x, uint32_t local_y, uint32_t local_z) {
    if (local_x == 0 || local_y == 0 || local_z == 0) {
        detail::set_error("Unable to dispatch the compute program: a local size is 0");
        return false;
    }
    // The backend refuses counts past the driver's limit.
    return shader.dispatch_compute(group_count(total_x, local_x), group_count(total_y, local_y),
                                   group_count(total_z, local_z));
}

// Ping-pong targets.

PingPongBuffer::~PingPongBuffer() { release_targets(); }

PingPongBuffer::PingPongBuffer(PingPongBuffer&& other) noexcept
    : targets{other.targets[0], other.targets[1]}, source_bitmap(other.source_bitmap),
      target_bitmap(other.target_bitmap), width(other.width), height(other.height),
      index(other.index), generation(other.generation) {
    other.targets[0] = other.targets[1] = nullptr;
    other.source_bitmap = other.target_bitmap = nullptr;
    other.width = other.height = other.index = 0;
}

PingPongBuffer& PingPongBuffer::operator=(PingPongBuffer&& other) noexcept {
    if (this == &other) return *this;
    shutdown();
    std::swap(targets, other.targets);
    std::swap(source_bitmap, other.source_bitmap);
    std::swap(target_bitmap, other.target_bitmap);
    std::swap(width, other.width);
    std::swap(height, other.height);
    std::swap(index, other.index);
    generation = other.generation;
    return *this;
}

void PingPongBuffer::release_targets() {
    for (Bitmap*& t : targets) {
        detail::destroy_owned_target(t, generation);
        t = nullptr;
    }
}

void PingPongBuffer::initialise(int w, int h) {
    release_targets();
    index = 0;
    width = w;
    height = h;
    source_bitmap = target_bitmap = nullptr;
    generation = detail::display_generation();
    targets[0] = create_render_target(w, h);
    targets[1] = targets[0] ? create_render_target(w, h) : nullptr;
    if (targets[0] && targets[1]) {
        target_bitmap = targets[0];
        return;
    }
    shutdown();
}

void PingPongBuffer::shutdown() {
    release_targets();
    source_bitmap = target_bitmap = nullptr;
    width = height = index = 0;
}

bool PingPongBuffer::valid() const {
    return targets[0] && targets[1] && width > 0 && height > 0 &&
           generation == detail::display_generation();
}

Bitmap* PingPongBuffer::begin(Bitmap* first_source) {
    if (!valid()) return nullptr;
    Bitmap* t = targets[index];
    index = 1 - index;
    source_bitmap = first_source;
    target_bitmap = t;
    return t;
}

Bitmap* PingPongBuffer::advance() {
    if (!valid()) return nullptr;
    if (target_bitmap) source_bitmap = target_bitmap;
    return target_bitmap;
}

// Screen fade.

void ScreenFade::apply() const {
    if (overlay.a == 0) return;
    rectfill(screen, 0.0f, 0.0f, static_cast<float>(screen_width()),
             static_cast<float>(screen_height()), overlay);
}

}  // namespace tv
