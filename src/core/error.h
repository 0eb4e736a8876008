// error.h: the per-thread last error that every fallible library call writes.
#pragma once

#include <string>

namespace tv {

// The calling thread's last error; empty until something fails on this thread.
const std::string& last_error();
void clear_error();

}  // namespace tv
