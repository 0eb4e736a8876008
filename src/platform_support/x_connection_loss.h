// x_connection_loss.h: what the process does when the X server goes away under it.
#pragma once

namespace tv::platform_support {

// Installs, once per process, Xlib's handler of a lost X connection: it prints Xlib's own
// message ("X connection to :7 broken (explicit kill or server shutdown).") and ends the process
// with status 1 at once, without the exit handlers and static destructors that Xlib's default
// exit(1) runs. Those would tear the drivers down under device threads still working (a
// pipeline being compiled, a frame being shown), which then fault. Safe to call from any thread
// and again; without Xlib it does nothing.
void end_process_on_lost_x_connection();

}  // namespace tv::platform_support
