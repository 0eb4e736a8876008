// x_display.h: what the X display named by DISPLAY says to a connection, for the message of a
// display that SDL could not open.
#pragma once

#include <string>

namespace tv::detail {

// "DISPLAY is not set", or the display named and what connecting to its socket said, such as
// "the X display ':7' (DISPLAY) could not be reached: Connection refused".
std::string describe_x_display(const char* display);

}  // namespace tv::detail
