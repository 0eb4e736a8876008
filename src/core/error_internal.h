// error_internal.h: how library code sets the calling thread's last error.
#pragma once

#include "core/error.h"

#include <string>

namespace tv {
namespace detail {
void set_error(const std::string& message);
}  // namespace detail
}  // namespace tv
