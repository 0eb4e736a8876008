// error.cpp: the per-thread last error.
#include "core/error_internal.h"

namespace tv {
namespace {
std::string& thread_error() {
    thread_local std::string error;
    return error;
}
}  // namespace

const std::string& last_error() { return thread_error(); }

void clear_error() { thread_error().clear(); }

namespace detail {
void set_error(const std::string& message) { thread_error() = message; }
}  // namespace detail

}  // namespace tv
