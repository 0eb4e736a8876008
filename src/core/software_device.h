// software_device.h: the choices the library makes for a software rasteriser (Mesa's llvmpipe
// under OpenGL, lavapipe under Vulkan or beneath Direct3D 12), listed here with their switches.
// A hardware device takes none of them. The README lists the same.
//
//   one sample        3D surfaces are granted 1 sample       TORVAK_KEEP_SAMPLES=1 or
//                     (below)                                tv::set_keep_sample_count(true)
//   heap tuning       glibc keeps the driver's frame memory  TORVAK_NO_HEAP_TUNING=1
//                     (core/driver_memory.h)
//   host present      Vulkan frames reach the window through memory shared with the X server
//                     instead of a swap chain (VulkanPresentPath in vulkan_context.h;
//                     the images in platform_support/x11_shared_images.h)
//   2D pieces         Vulkan and the Direct3D 12 layer split a submission into pieces of 32766
//                     vertices (platform_support/software_device.h)
//   scene prime       Vulkan and the Direct3D 12 layer put a draw of no vertices before a
//                     command buffer's first pass when it clears by its load op, so the clear is
//                     binned with its drawing (platform_support/software_scene_prime.h)
#pragma once

namespace tv::detail {

// Each further sample multiplies the rasteriser's work for the whole surface: on llvmpipe and
// lavapipe 4 samples cost about half the frame of a game, and 2 save nothing over 4.
// Set to anything but "0" (TORVAK_KEEP_SAMPLES=1), the variable keeps the count asked for.
inline constexpr const char keep_samples_variable[] = "TORVAK_KEEP_SAMPLES";

// The count a 3D surface asks its backend for (which may lower it further): 1 on a software
// device unless the program or the environment (the variable's value, may be null) keeps it.
int samples_to_request(int asked, bool software_device, bool program_keeps,
                       const char* keep_variable);

// The program's switch (tv::set_keep_sample_count), and the decision from it and the
// environment.
void set_program_keeps_samples(bool keep);
bool program_keeps_samples();
int samples_to_request(int asked, bool software_device);

}  // namespace tv::detail
