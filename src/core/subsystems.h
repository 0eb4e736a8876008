// subsystems.h: what core asks of the subsystems built on it (3D, assets, audio) at a frame's
// end, at the display's and the library's shut-down, and for the bitmap formats they read.
// Declared here and defined above them, in library/subsystems.cpp, as renderer.h declares the
// backends' factories: core calls up without including anything above it, and a missing piece
// is a link error rather than a registration the linker could drop.
#pragma once

#include "core/resource.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tv::detail {
// end_frame, before its clock: hands the transient instance buffers back and uploads finished
// background loads, those of a paced frame only until its deadline (null when not paced).
void subsystems_frame_ending(const std::chrono::steady_clock::time_point* deadline);
// Mesh draws recorded on the parallel-recording pool since start-up.
uint64_t subsystems_parallel_draws();
// The recording threads a frame may use; 0 while parallel recording is switched off.
uint32_t subsystems_recording_threads();

// Display shut-down, once the renderer is idle: stops the loaders and the recording pool.
void subsystems_display_closing();
// Display shut-down, once the render targets are gone: forgets the active 3D surface.
void subsystems_targets_closed();
// Display shut-down, just before the renderer's own: gives back the transient instance buffers.
void subsystems_renderer_closing();
// tv::shutdown, before the display: stops the audio worker.
void subsystems_library_closing();

// The calling thread is a loader worker: it may free bitmaps but touch no renderer.
bool on_loader_thread();
// load_bitmap's readers for what SDL2_image cannot read (DDS): true when `path` is one of
// theirs, with the bitmap (null on failure, the last error set) in `out`.
bool load_subsystem_bitmap(const std::string& path, Bitmap*& out);
// The same for a file's bytes already read, `path` naming the file they came from and `shown`
// how a failure names it.
bool load_subsystem_bitmap_bytes(const uint8_t* data, uint64_t size, const std::string& path,
                                 const std::string& shown, Bitmap*& out);
}  // namespace tv::detail
