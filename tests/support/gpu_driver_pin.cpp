// gpu_driver_pin.cpp: the driver libraries of the GPU tests kept mapped until exit.
#include "support/gpu_driver_pin.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace tv::test {

void pin_gpu_driver_libraries() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            const char* path = info->dlpi_name;
            if (path && (std::strstr(path, "/dri/") || std::strstr(path, "libLLVM") ||
                         std::strstr(path, "libgallium") || std::strstr(path, "libvulkan_lvp") ||
                         std::strstr(path, "libVkLayer_khronos"))) {
                dlopen(path, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
            return 0;
        },
        nullptr);
}

}  // namespace tv::test
