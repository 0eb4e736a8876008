// cpu_executor.cpp: the executor that runs lists in CPU memory: byte-exact copies, clears,
// resolves; draws and dispatches were validated and logged while recording but are not drawn.
// Present shows the back buffer in the window through its SDL surface.
#include "backends/d3d12/platform/layer_internal.h"

#include <cstring>

#include <algorithm>
#include <cmath>

namespace tv::d3d12_layer::detail {
namespace {

// Rounds to the nearest step: 0.5 gives 127.5, which lround takes to 128. The negated test sends
// NaN to 0 together with zero and negative values, so lround never sees a NaN.
std::uint8_t unorm8(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

// Applies the sRGB transfer curve before quantising, with the linear segment for values up to
// 0.0031308. For example 0.5 becomes about 0.735 and is stored as 188. The range tests come first
// so that pow never gets a negative or NaN input.
std::uint8_t srgb8(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    float s = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    return unorm8(s);
}

// Converts by moving bit fields: the exponent is rebiased from 127 to 15 and the mantissa cut from
// 23 bits to 10. For 1.0 the exponent becomes 15, so the result is 15 << 10 = 0x3c00.
std::uint16_t half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    std::uint32_t sign = (x >> 16) & 0x8000u;
    int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    std::uint32_t mant = x & 0x7fffffu;
    // An exponent of all ones is infinity or NaN. A NaN gets a mantissa bit of its own, since
    // dropping the low bits could otherwise leave zero and turn it into infinity.
    if (((x >> 23) & 0xff) == 0xff)
        return static_cast<std::uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0));
    // Too large for a half, so it becomes infinity with its sign: 65536.0 has exponent 16, and 16
    // + 15 = 31.
    if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    // The value is below the smallest normal half, so the implicit leading one is made explicit
    // and shifted down. For 2^-15 exp is 0, and 0x800000 >> 14 gives 0x200, the subnormal half of
    // the same value.
    if (exp <= 0) {
        // Smaller than any subnormal half, which includes float zero: only the sign survives. The
        // test also keeps the shift below at 24 or less, within the width of the integer.
        if (exp < -10) return static_cast<std::uint16_t>(sign);
        mant |= 0x800000u;
        return static_cast<std::uint16_t>(sign | (mant >> (14 - exp)));
    }
    // The 13 low mantissa bits are dropped, so normal values round toward zero.
    return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) |
                                      (mant >> 13));
}

// One texel of `format` holding the colour; false for formats the executor cannot encode.
bool encode(DXGI_FORMAT format, const float c[4], std::uint8_t out[16]) {
    switch (format) {
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
        for (int i = 0; i < 4; ++i) out[i] = unorm8(c[i]);
        return true;
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        // Only the three colour channels take the curve; alpha stays linear.
        for (int i = 0; i < 3; ++i) out[i] = srgb8(c[i]);
        out[3] = unorm8(c[3]);
        return true;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_UNORM:
        // Blue comes first in memory here, so colour index 2 goes to byte 0: opaque red is stored
        // as 0, 0, 255, 255.
        out[0] = unorm8(c[2]);
        out[1] = unorm8(c[1]);
        out[2] = unorm8(c[0]);
        // The X8 byte carries no alpha, so it is set to 255 whatever the clear colour says.
        out[3] = format == DXGI_FORMAT_B8G8R8X8_UNORM ? 255 : unorm8(c[3]);
        return true;
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
        std::memcpy(out, c, 16);
        return true;
    case DXGI_FORMAT_R32G32_FLOAT:
        std::memcpy(out, c, 8);
        return true;
    case DXGI_FORMAT_R32_FLOAT:
        std::memcpy(out, c, 4);
        return true;
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
        for (int i = 0; i < 4; ++i) {
            std::uint16_t h = half(c[i]);
            std::memcpy(out + 2 * i, &h, 2);
        }
        return true;
    case DXGI_FORMAT_R8_UNORM:
        out[0] = unorm8(c[0]);
        return true;
    // Nothing has been written to out at this point, so a caller must not use the texel after
    // false.
    default:
        return false;
    }
}

// Fills the texels of a subresource (every sample) inside the rectangles, or all of it.
void fill(ResourceImpl& r, UINT sub, const std::uint8_t* texel, UINT texel_bytes,
          const std::vector<D3D12_RECT>& rects) {
    if (sub >= r.layout().layouts.size()) return;
    const auto& fp = r.layout().layouts[sub].Footprint;
    std::vector<D3D12_RECT> areas = rects;
    // No rectangles means the whole subresource, as in the clear calls of the API.
    if (areas.empty())
        areas.push_back({0, 0, static_cast<LONG>(fp.Width), static_cast<LONG>(fp.Height)});
    // Each sample has its own copy of the subresource, reached through its index, so a clear has
    // to repeat for all of them.
    for (UINT s = 0; s < r.samples(); ++s) {
        std::uint8_t* base = r.subresource_data(sub, s);
        for (const D3D12_RECT& a : areas) {
            // Rectangles are clamped to the texture: left -4 and right 8 on a texture 4 wide fills
            // x from 0 to 3. One that is inverted or wholly outside ends with x0 >= x1 or y0 >=
            // y1, and its loops do not run.
            LONG x0 = std::max<LONG>(0, a.left), y0 = std::max<LONG>(0, a.top);
            LONG x1 = std::min<LONG>(static_cast<LONG>(fp.Width), a.right);
            LONG y1 = std::min<LONG>(static_cast<LONG>(fp.Height), a.bottom);
            for (LONG y = y0; y < y1; ++y) {
                std::uint8_t* row = base + static_cast<std::size_t>(fp.RowPitch) * y;
                for (LONG x = x0; x < x1; ++x)
                    std::memcpy(row + static_cast<std::size_t>(x) * texel_bytes, texel,
                                texel_bytes);
            }
        }
    }
}

// One end of a texture copy reduced to plain memory, so that the copy loop need not know whether
// it faces a buffer or a texture.
struct Side {
    std::uint8_t* base;
    UINT pitch;
    UINT width, height;  // texels
    std::size_t bytes;   // bytes available from base
};

// Builds a Side from either kind of location. It checks neither the subresource index nor the
// footprint offset, so both must be valid by the time a command is executed.
Side side_of(const D3D12_TEXTURE_COPY_LOCATION& l) {
    ResourceImpl* r = as_resource(l.pResource);
    if (l.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT) {
        const auto& fp = l.PlacedFootprint;
        return {r->data() + fp.Offset, fp.Footprint.RowPitch, fp.Footprint.Width,
                fp.Footprint.Height, static_cast<std::size_t>(r->size() - fp.Offset)};
    }
    const auto& layout = r->layout();
    const auto& fp = layout.layouts[l.SubresourceIndex];
    std::uint8_t* base = r->subresource_data(l.SubresourceIndex);
    // The byte count runs from this subresource to the end of one sample's plane, so the row check
    // in the texture copy also covers any subresources that follow it.
    return {base, fp.Footprint.RowPitch, fp.Footprint.Width, fp.Footprint.Height,
            static_cast<std::size_t>(r->plane_size() - fp.Offset)};
}

DXGI_FORMAT format_of(const D3D12_TEXTURE_COPY_LOCATION& l) {
    return l.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT
               ? l.PlacedFootprint.Footprint.Format
               : as_resource(l.pResource)->desc().Format;
}

// Visitor with one overload for each command type. std::visit compiles only if every alternative
// of Command is accepted, so a new command needs an overload here, even an empty one.
struct Runner {
    // Work is done in order on plain memory, so there is no state to change and nothing to wait
    // for.
    void operator()(const CmdBarrier&) const {}
    void operator()(const CmdCopyBuffer& c) const {
        // memmove rather than memcpy, because source and destination may be overlapping ranges of
        // one buffer.
        std::memmove(c.dst->data() + c.dst_offset, c.src->data() + c.src_offset,
                     static_cast<std::size_t>(c.bytes));
    }
    void operator()(const CmdCopyTexture& c) const {
        Side d = side_of(c.dst), s = side_of(c.src);
        // The destination's format sets the block size and bytes per block for both ends, so the
        // two formats must agree in these.
        FormatInfo info = format_info(format_of(c.dst));
        UINT bs = info.block_size;
        UINT left = c.has_box ? c.box.left : 0, top = c.has_box ? c.box.top : 0;
        UINT right = c.has_box ? c.box.right : s.width,
             bottom = c.has_box ? c.box.bottom : s.height;
        // Sizes round up to whole blocks: 10 texels in a format of 4x4 blocks at 8 bytes each take
        // (10 + 3) / 4 = 3 blocks, or 24 bytes.
        std::size_t row =
            static_cast<std::size_t>((right - left + bs - 1) / bs) * info.bytes_per_block;
        UINT rows = (bottom - top + bs - 1) / bs;
        for (UINT y = 0; y < rows; ++y) {
            // Offsets count in blocks, so a box top of 8 with 4x4 blocks starts at block row 2.
            // The box origin must lie on a block boundary, or the division moves it back to one.
            std::size_t so = static_cast<std::size_t>(top / bs + y) * s.pitch +
                             static_cast<std::size_t>(left / bs) * info.bytes_per_block;
            std::size_t dO = static_cast<std::size_t>(c.y / bs + y) * d.pitch +
                             static_cast<std::size_t>(c.x / bs) * info.bytes_per_block;
            // Tested for each row before it is touched: rows already copied stay in the
            // destination when the copy stops.
            if (so + row > s.bytes || dO + row > d.bytes) {
                report("CopyTextureRegion: a row lies outside its resource; the copy stops.");
                return;
            }
            std::memcpy(d.base + dO, s.base + so, row);
        }
    }
    void operator()(const CmdCopyResource& c) const {
        // The destination's size sets the length, so the source must be at least as large.
        std::memcpy(c.dst->data(), c.src->data(), c.dst->size());
    }
    void operator()(const CmdResolve& c) const {
        ResourceImpl& s = *c.src;
        ResourceImpl& d = *c.dst;
        const auto& fp = s.layout().layouts[c.src_subresource].Footprint;
        const auto& dfp = d.layout().layouts[c.dst_subresource].Footprint;
        UINT n = s.samples();
        std::uint8_t* out = d.subresource_data(c.dst_subresource);
        bool floats = c.format == DXGI_FORMAT_R32G32B32A32_FLOAT ||
                      c.format == DXGI_FORMAT_R32_FLOAT || c.format == DXGI_FORMAT_R32G32_FLOAT;
        UINT bytes = format_info(c.format).bytes_per_block;
        for (UINT y = 0; y < fp.Height; ++y) {
            // x counts bytes, not texels, and steps by one float or by one byte; the average is
            // taken over whatever lies at that offset in each sample.
            for (UINT x = 0; x < fp.Width * bytes; x += floats ? 4 : 1) {
                std::size_t so = static_cast<std::size_t>(y) * fp.RowPitch + x;
                std::size_t dO = static_cast<std::size_t>(y) * dfp.RowPitch + x;
                if (floats) {
                    float sum = 0;
                    for (UINT k = 0; k < n; ++k) {
                        float v;
                        std::memcpy(&v, s.subresource_data(c.src_subresource, k) + so, 4);
                        sum += v;
                    }
                    sum /= static_cast<float>(n);
                    std::memcpy(out + dO, &sum, 4);
                } else {
                    UINT sum = 0;
                    for (UINT k = 0; k < n; ++k)
                        sum += s.subresource_data(c.src_subresource, k)[so];
                    // Adding half the count rounds to nearest: samples 10, 11, 11, 11 sum to 43,
                    // and (43 + 2) / 4 gives 11 where plain division would give 10.
                    out[dO] = static_cast<std::uint8_t>((sum + n / 2) / n);
                }
            }
        }
    }
    void operator()(const CmdClearRtv& c) const {
        ResourceImpl& r = *c.view.resource;
        // A view may name a format other than the resource's, such as the sRGB form of a UNORM
        // texture, and the clear must encode for the view. UNKNOWN means the resource's own.
        DXGI_FORMAT format = c.view.has_view_desc && c.view.rtv.Format != DXGI_FORMAT_UNKNOWN
                                 ? c.view.rtv.Format
                                 : r.desc().Format;
        std::uint8_t texel[16];
        if (!encode(format, c.colour, texel)) {
            reportf("ClearRenderTargetView: the CPU executor cannot clear format %d.", format);
            return;
        }
        // The platform ignores the scissor for clears: only the rectangles given limit it.
        fill(r, view_subresource(c.view), texel, format_info(format).bytes_per_block, c.rects);
    }
    void operator()(const CmdClearDsv& c) const {
        if (!(c.flags & D3D12_CLEAR_FLAG_DEPTH) && !(c.flags & D3D12_CLEAR_FLAG_STENCIL)) return;
        ResourceImpl& r = *c.view.resource;
        std::uint8_t texel[4];
        UINT bytes = 4;
        // Chosen by the resource's format, not the view's, since that decides how the bytes are
        // laid out.
        switch (r.desc().Format) {
        case DXGI_FORMAT_D32_FLOAT:
            if (!(c.flags & D3D12_CLEAR_FLAG_DEPTH)) return;
            std::memcpy(texel, &c.depth, 4);
            break;
        case DXGI_FORMAT_D16_UNORM: {
            // Clamped first so that the result fits 16 bits: 0.5 gives 32767.5, stored as 32768.
            auto v =
                static_cast<std::uint16_t>(std::lround(std::clamp(c.depth, 0.0f, 1.0f) * 65535.0f));
            std::memcpy(texel, &v, 2);
            bytes = 2;
            break;
        }
        case DXGI_FORMAT_D24_UNORM_S8_UINT: {
            auto d = static_cast<std::uint32_t>(
                std::lround(std::clamp(c.depth, 0.0f, 1.0f) * 16777215.0f));
            std::uint32_t v = d | (static_cast<std::uint32_t>(c.stencil) << 24);
            std::memcpy(texel, &v, 4);
            break;
        }
        default:
            return;
        }
        fill(r, view_subresource(c.view), texel, bytes, c.rects);
    }
    void operator()(const CmdDraw&) const {}
    void operator()(const CmdDispatch&) const {}
};

class CpuExecutor final : public Executor {
public:
    const char* name() const override { return "cpu"; }
    void execute(const RecordedList& list) override {
        // Commands run in recording order on the calling thread, and their effects are complete
        // when execute returns.
        for (const Command& c : list.commands) std::visit(Runner{}, c);
    }
    void present(ResourceImpl& buffer, SDL_Window* window, ResourceImpl* next) override {
        const auto& fp = buffer.layout().layouts[0].Footprint;
        present_pixels(window, buffer.data(), fp.Width, fp.Height, fp.RowPitch,
                       buffer.desc().Format);
        // Carries the finished image over into the next buffer, so its old content is replaced. A
        // next buffer of another size, or one without memory, is left alone.
        if (next && next->data() && buffer.data() && next->size() == buffer.size())
            std::memcpy(next->data(), buffer.data(), buffer.size());
    }
};

}  // namespace

std::unique_ptr<Executor> create_cpu_executor() { return std::make_unique<CpuExecutor>(); }

}  // namespace tv::d3d12_layer::detail
