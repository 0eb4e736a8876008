// gpu_driver_pin.h: keeps the GPU driver libraries loaded so far mapped until exit.
#pragma once

namespace tv::test {

// The GPU driver is unloaded when SDL closes the X display (or the last Vulkan instance goes),
// and LeakSanitizer cannot name the module of an allocation whose code is gone, so the driver
// suppressions would not match. Keeping the already-loaded driver libraries mapped until exit
// lets them match; their threads still end.
void pin_gpu_driver_libraries();

}  // namespace tv::test
