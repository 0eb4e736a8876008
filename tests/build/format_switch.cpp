// format_switch.cpp: a switch over the compressed formats as a backend writes one, with no
// default. Built with the project's warnings it compiles; with a case left out, as after a
// format is added to the enum and forgotten here, the build fails.
#include "core/renderer.h"

int format_slot(tv::detail::CompressedFormat format) {
    switch (format) {
    case tv::detail::CompressedFormat::BC1:
        return 1;
    case tv::detail::CompressedFormat::BC3:
        return 2;
#ifndef TORVAK_LEAVE_OUT_A_CASE
    case tv::detail::CompressedFormat::BC7:
        return 3;
#endif
    }
    return 0;
}
