// subsystems.cpp: the subsystems' part in core's frame end and shut-downs (core/subsystems.h).
// This layer sits above core, 3D, assets and audio, so it is the one place that knows them all.
#include "core/subsystems.h"

#include "assets/async_load.h"
#include "assets/dds_internal.h"
#include "audio/audio_fx.h"
#include "fx3d/parallel_record_internal.h"
#include "fx3d/surface3d_internal.h"

namespace tv::detail {

void subsystems_frame_ending(const std::chrono::steady_clock::time_point* deadline) {
    recycle_transient_instance_buffers();
    if (deadline)
        pump_async_loads_until(*deadline);
    else
        pump_async_loads();
}

uint64_t subsystems_parallel_draws() { return parallel_draws_recorded(); }

uint32_t subsystems_recording_threads() {
    return parallel_recording_enabled() ? parallel_recording_threads() : 0;
}

void subsystems_display_closing() {
    async_load_shutdown();
    parallel_record_shutdown();
}

void subsystems_targets_closed() { forget_active_surface_3d(); }

void subsystems_renderer_closing() { release_transient_instance_buffers(); }

void subsystems_library_closing() {
    // Nothing of the library may keep running past its shut-down, the audio worker included.
    audio_fx_shutdown();
}

bool on_loader_thread() { return is_async_worker_thread(); }

bool load_subsystem_bitmap(const std::string& path, Bitmap*& out) {
    if (!has_dds_extension(path)) return false;
    DdsOptions options;
    options.filter = false;
    options.keep_compressed = false;
    out = load_dds(path, options);
    return true;
}

bool load_subsystem_bitmap_bytes(const uint8_t* data, uint64_t size, const std::string& path,
                                 const std::string& shown, Bitmap*& out) {
    if (!has_dds_extension(path)) return false;
    DdsOptions options;
    options.filter = false;
    options.keep_compressed = false;
    out = load_dds_from_memory(data, size, shown, options);
    return true;
}

}  // namespace tv::detail
