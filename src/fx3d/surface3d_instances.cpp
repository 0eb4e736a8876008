// surface3d_instances.cpp: transient instance buffers. None exist yet, so there is nothing to do.
#include "fx3d/surface3d.h"

namespace tv::detail {
void recycle_transient_instance_buffers() {}
void release_transient_instance_buffers() {}
}  // namespace tv::detail
