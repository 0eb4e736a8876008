// surface3d.h: the immediate 3D front end.
#pragma once

namespace tv::detail {
// The frame's transient instance buffers: recycled by end_frame, released at display shut-down.
void recycle_transient_instance_buffers();
void release_transient_instance_buffers();
}  // namespace tv::detail
