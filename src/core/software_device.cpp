// software_device.cpp: the software-device sample count.
#include "core/software_device.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tv::detail {
namespace {
// Atomic, so one thread may set the switch while another asks for a sample count.
std::atomic<bool> g_program_keeps_samples{false};
}  // namespace

int samples_to_request(int asked, bool software_device, bool program_keeps,
                       const char* keep_variable) {
    // Raised before the early returns, so 0 or a negative count gives 1 on every path.
    asked = std::max(asked, 1);
    if (!software_device || program_keeps) return asked;
    // Unset, empty and "0" all leave the count at 1.
    if (keep_variable && *keep_variable && std::strcmp(keep_variable, "0") != 0) return asked;
    return 1;
}

void set_program_keeps_samples(bool keep) { g_program_keeps_samples = keep; }
bool program_keeps_samples() { return g_program_keeps_samples; }

int samples_to_request(int asked, bool software_device) {
    // The environment is read at each call, not cached.
    return samples_to_request(asked, software_device, g_program_keeps_samples,
                              std::getenv(keep_samples_variable));
}

}  // namespace tv::detail
