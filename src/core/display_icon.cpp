// display_icon.cpp: the built-in window icon, a fuse-orange ring on a dark rounded tile.
#include "core/display_internal.h"

#include <array>

namespace tv::detail {
namespace {
constexpr int n = default_icon_size;

constexpr std::array<uint8_t, default_icon_bytes> make_icon() {
    std::array<uint8_t, default_icon_bytes> px{};
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // Distances are taken from the pixel centre, doubled to stay in integers.
            const int dx = 2 * x + 1 - n, dy = 2 * y + 1 - n;
            const int r2 = dx * dx + dy * dy;
            const int cx = dx < 0 ? -dx : dx, cy = dy < 0 ? -dy : dy;
            // The tile: a square with corners rounded at radius 12 pixels.
            const int corner = n - 24;
            const int ex = cx > corner ? cx - corner : 0, ey = cy > corner ? cy - corner : 0;
            const bool tile = ex * ex + ey * ey <= 24 * 24;
            uint8_t r = 0, g = 0, b = 0, a = 0;
            if (tile) {
                r = 24, g = 28, b = 36, a = 255;
                if (r2 >= 36 * 36 && r2 <= 48 * 48) r = 240, g = 128, b = 32;  // the ring
                if (r2 <= 14 * 14) r = 255, g = 220, b = 120;                  // the spark
            }
            const int i = (y * n + x) * 4;
            px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
        }
    }
    return px;
}

}  // namespace

// make_icon is constexpr, so this is constant data in the library, built by the compiler.
const std::array<uint8_t, default_icon_bytes> default_icon_rgba = make_icon();

}  // namespace tv::detail
