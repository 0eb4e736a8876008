// dds.cpp: the DDS header, the choice between a compressed texture and CPU decoding, and both
// paths. Every size comes from the header, so each is computed in 64 bits with overflow checks
// and compared with the file's size before anything is allocated.
#include "assets/dds_internal.h"

#include "assets/file_ref.h"
#include "core/bytes.h"
#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/load_stop.h"
#include "core/loader_guard.h"
#include "core/renderer.h"
#include "core/resource_internal.h"
#include "core/texture_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tv {
using namespace detail;

namespace {
// Turns a DDS image, read from a file or from memory, into a Bitmap. load() reads and checks the
// header first; a file in one of the core's formats is then offered to the renderer as stored, and
// otherwise level 0 is decoded to 32-bit pixels on the CPU. The compressed path reports whether
// its answer is final or the CPU path should try. Both paths seek to an absolute offset before
// reading pixel data, so a failed first attempt leaves nothing for the second to undo.
constexpr uint32_t dds_magic = 0x20534444;  // "DDS "
constexpr uint32_t flag_mipmap_count = 0x20000;
constexpr uint32_t pf_fourcc = 0x4;
// Counts the four magic bytes too, so the field offsets in read_header are offsets from the start
// of the file.
constexpr uint64_t header_bytes = 128;
constexpr uint64_t dx10_bytes = 20;

using BlockDecoder = void (*)(const uint8_t* block, uint8_t* rgba);
void decode_bc1(const uint8_t* block, uint8_t* rgba) { decode_bc1_block(block, rgba); }

// Four combinations occur: `format` and `decode` (BC1, BC3), `format` alone (BC7), `decode` alone
// (BC2), and neither, with `block_bytes` 0, for plain pixels.
struct Header {
    int width = 0, height = 0, levels = 1;
    // The core's format of a BC1, BC3 or BC7 file: what a renderer may keep compressed.
    const CompressedFormatRow* format = nullptr;
    // The decoder of a block-compressed level 0; none for BC7, which is only ever kept.
    BlockDecoder decode = nullptr;
    uint64_t block_bytes = 0;  // 0: uncompressed 32-bit pixels
    // The file stores blue first, so bytes 0 and 2 of each pixel trade places after the read.
    bool swap_rb = false;
    uint64_t data_start = header_bytes;
};

// A file of one of the core's formats, which the CPU decodes with `decode` when not kept.
void set_format(Header& h, CompressedFormat format, BlockDecoder decode) {
    h.format = compressed_format_row(format);
    h.decode = decode;
    h.block_bytes = h.format->block_bytes;
}
// BC2 is decoded only: no renderer is asked to keep it. Its blocks are BC3's size.
void set_bc2(Header& h) {
    // With no format, load() skips the compressed path and goes straight to load_cpu.
    h.format = nullptr;
    h.decode = decode_bc2_block;
    h.block_bytes = compressed_block_bytes(CompressedFormat::BC3);
}

// Sequential reads with seeks, over a file or over memory.
class Input {
public:
    virtual ~Input() = default;
    virtual uint64_t size() const = 0;
    virtual bool seek(uint64_t offset) = 0;
    // May return fewer than `n` bytes; callers compare the count and treat a short read as a
    // failure.
    virtual size_t read(void* dst, size_t n) = 0;
};

// Owns the open file. The size is the one measured at opening, so a file that shrinks later shows
// up as a short read.
class FileInput : public Input {
public:
    FileInput(FilePtr f, uint64_t size) : file(std::move(f)), bytes(size) {}
    uint64_t size() const override { return bytes; }
    bool seek(uint64_t offset) override {
        // off_t is signed: a larger offset would turn negative in the cast.
        if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
        return fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) == 0;
    }
    size_t read(void* dst, size_t n) override { return std::fread(dst, 1, n, file.get()); }

private:
    FilePtr file;
    uint64_t bytes;
};

// Borrows the caller's buffer, which must outlive this object. A null pointer counts as zero
// bytes, so reading the header then fails.
class MemoryInput : public Input {
public:
    MemoryInput(const uint8_t* d, uint64_t n) : data(d), bytes(d ? n : 0) {}
    uint64_t size() const override { return bytes; }
    bool seek(uint64_t offset) override {
        // Seeking exactly to the end is allowed. Keeping `pos` at or below `bytes` is what stops
        // the subtraction in read() from wrapping.
        if (offset > bytes) return false;
        pos = offset;
        return true;
    }
    size_t read(void* dst, size_t n) override {
        const uint64_t left = bytes - pos;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, left));
        // memcpy must not be given a null pointer even for zero bytes, and `data` may be null when
        // the input is empty.
        if (take) std::memcpy(dst, data + pos, take);
        pos += take;
        return take;
    }

private:
    const uint8_t* data;
    uint64_t bytes;
    uint64_t pos = 0;
};

// Copies the bits unchanged, so a stored 0xFFFFFFFF becomes -1 and is caught by the checks on size
// and level count.
int32_t i32(const uint8_t* p) {
    const uint32_t v = le32(p);
    int32_t out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

Bitmap* fail(const std::string& path, const char* reason) {
    set_error("Unable to load " + path + ": " + reason);
    return nullptr;
}

// On overflow `out` still receives the wrapped value, so it may be used only after a true result.
bool add_u64(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul_u64(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Levels first .. first + count - 1 of a chain whose level 0 is width x height.
bool levels_bytes(int width, int height, int first, int count, uint64_t block_bytes,
                  uint64_t& out) {
    // A count of 0 gives 0 bytes, as when no level is skipped. An 8 x 8 chain of 8-byte blocks
    // takes 32 + 8 + 8 + 8 = 56 bytes, since a level smaller than a block still fills one.
    out = 0;
    for (int i = first; i < first + count; ++i)
        if (!add_u64(out, compressed_level_bytes(width, height, i, block_bytes), out)) return false;
    return true;
}

// Reads the header; on failure the error is set and false returned.
bool read_header(Input& in, const std::string& path, Header& h) {
    uint8_t hdr[header_bytes];
    if (in.read(hdr, sizeof hdr) != sizeof hdr || le32(hdr) != dds_magic) {
        fail(path, "not a DDS file");
        return false;
    }
    const uint32_t flags = le32(hdr + 8);
    h.height = i32(hdr + 12);
    h.width = i32(hdr + 16);
    // The stored count is read only when its flag is set; zero or a negative count becomes 1.
    h.levels = (flags & flag_mipmap_count) ? std::max(1, i32(hdr + 28)) : 1;
    if (h.width <= 0 || h.height <= 0) {
        fail(path, "invalid size");
        return false;
    }
    if (le32(hdr + 80) & pf_fourcc) {
        const char* cc = reinterpret_cast<const char*>(hdr + 84);
        if (std::memcmp(cc, "DXT1", 4) == 0) {
            set_format(h, CompressedFormat::BC1, decode_bc1);
        } else if (std::memcmp(cc, "DXT3", 4) == 0) {
            set_bc2(h);
        } else if (std::memcmp(cc, "DXT5", 4) == 0) {
            set_format(h, CompressedFormat::BC3, decode_bc3_block);
        } else if (std::memcmp(cc, "DX10", 4) == 0) {
            uint8_t dx10[dx10_bytes];
            // The extension directly follows the main header, so this read relies on the position
            // the first one left.
            if (in.read(dx10, sizeof dx10) != sizeof dx10) {
                fail(path, "truncated DX10 header");
                return false;
            }
            h.data_start = header_bytes + dx10_bytes;
            // Each pair of codes leads to the same format, and the difference between the two is
            // not kept.
            switch (le32(dx10)) {
            case 71:
            case 72:
                set_format(h, CompressedFormat::BC1, decode_bc1);
                break;
            case 74:
            case 75:
                set_bc2(h);
                break;
            case 77:
            case 78:
                set_format(h, CompressedFormat::BC3, decode_bc3_block);
                break;
            case 98:
            case 99:
                set_format(h, CompressedFormat::BC7, nullptr);
                break;
            default:
                fail(path, "unsupported DXGI format");
                return false;
            }
        } else {
            fail(path, "unsupported FourCC (need DXT1, DXT3, DXT5 or BC7)");
            return false;
        }
    } else {
        // load_cpu counts four bytes per pixel, so any other depth has to be refused here.
        if (le32(hdr + 88) != 32) {
            fail(path, "unsupported pixel format");
            return false;
        }
        // A red mask of 0x00FF0000 puts red in the third byte of a little-endian pixel, giving the
        // order blue, green, red.
        h.swap_rb = le32(hdr + 92) == 0x00FF0000u;
    }
    // A count beyond the longest possible chain names levels that cannot exist.
    h.levels = std::min(h.levels, full_mip_chain_levels(h.width, h.height));
    return true;
}

// `done` is final even when the bitmap is null; `fall_back` lets load() try the CPU decoder.
enum class Outcome { done, fall_back };

// The kept-compressed path: `result` is the bitmap, or null with the error set, when done.
Outcome load_compressed(Input& in, const std::string& path, const Header& h, const DdsOptions& o,
                        Bitmap*& result) {
    result = nullptr;
    Renderer* r = active_renderer();
    // The background loader passes keep_compressed as false, so its workers leave here before any
    // renderer method is called.
    if (!o.keep_compressed || !r) return Outcome::fall_back;
    const CompressedFormat cf = h.format->format;
    if (!renderer_overrides(r, RendererOp::supports_compressed_format) ||
        !r->supports_compressed_format(cf))
        return Outcome::fall_back;

    // Zero or less means the caller sets no limit; the renderer's own limit then applies, or 16384
    // if it reports none.
    int limit = o.max_size;
    if (limit <= 0)
        limit = renderer_overrides(r, RendererOp::max_texture_size) ? r->max_texture_size() : 16384;
    const int m = std::max(h.width, h.height);
    int skip = 0;
    if (m > limit) {
        if (h.levels == 1) return Outcome::fall_back;
        // Drops the largest levels until one fits. With 4096 x 2048, five levels and a limit of
        // 1024, `skip` goes from 1 (2048) to 2 (1024), leaving three levels from 1024 x 512. If
        // even the last stored level is too large, the path gives up.
        skip = 1;
        while (skip < h.levels - 1 && (m >> skip) > limit) ++skip;
        if ((m >> skip) > limit) return Outcome::fall_back;
    }

    CompressedTextureDesc desc;
    desc.width = mip_level_side(h.width, skip);
    desc.height = mip_level_side(h.height, skip);
    desc.format = cf;
    desc.levels = h.levels - skip;
    desc.filter = o.filter ? TextureFilter::Linear : TextureFilter::Nearest;
    desc.anisotropy = o.anisotropy;

    // For that example in BC1, `skipped` is 4194304 + 1048576 = 5242880, so `start` is 5243008
    // after a 128-byte header. `kept` is 262144 + 65536 + 16384 = 344064, and `end` is 5587072,
    // which must not pass the end of the input.
    uint64_t skipped = 0, kept = 0, start = 0, end = 0;
    if (!levels_bytes(h.width, h.height, 0, skip, h.block_bytes, skipped) ||
        !levels_bytes(desc.width, desc.height, 0, desc.levels, h.block_bytes, kept) ||
        !add_u64(h.data_start, skipped, start) || !add_u64(start, kept, end) || end > in.size()) {
        fail(path, "truncated file");
        return Outcome::done;
    }
    desc.data_size = kept;

    std::vector<uint8_t> data;
    try {
        // `kept` is already known to fit in the input, so a false header cannot ask for more
        // memory than the file's own size.
        data.resize(static_cast<size_t>(kept));
    } catch (const std::exception&) {
        set_error("Unable to allocate DDS data for " + path);
        return Outcome::done;
    }
    if (!in.seek(start) || in.read(data.data(), data.size()) != data.size()) {
        fail(path, "truncated file");
        return Outcome::done;
    }

    uint32_t id = 0;
    // A renderer may claim the format and still refuse this texture. That is no final failure: BC1
    // and BC3 can still be decoded on the CPU.
    if (!renderer_overrides(r, RendererOp::create_texture_compressed) ||
        !r->create_texture_compressed(desc, data.data(), id) || id == 0)
        return Outcome::fall_back;
    // Swapping with an empty vector frees the memory now; clear() would keep the capacity.
    std::vector<uint8_t>().swap(data);

    Bitmap* b = new (std::nothrow) Bitmap;
    if (!b) {
        r->destroy_texture(id);
        return Outcome::done;
    }
    // The size of the first kept level, which is smaller than the file's when levels were skipped.
    b->w = desc.width;
    b->h = desc.height;
    b->texture = id;
    detail::stamp_gpu_generation(b);
    b->filter = o.filter ? 1 : 0;
    b->anisotropy = o.anisotropy;
    b->mipmaps = desc.levels > 1 ? 1 : 0;
    b->compressed = 1;
    result = b;
    return Outcome::done;
}

// Level 0 decoded into a memory bitmap, one row of blocks at a time.
Bitmap* load_cpu(Input& in, const std::string& path, const Header& h, const DdsOptions& o) {
    uint64_t needed = 0, end = 0;
    if (h.block_bytes == 0) {
        if (!mul_u64(static_cast<uint64_t>(h.width), static_cast<uint64_t>(h.height), needed) ||
            !mul_u64(needed, 4, needed))
            return fail(path, "truncated file");
    } else {
        needed = compressed_level_bytes(h.width, h.height, 0, h.block_bytes);
    }
    // Only level 0 has to be present, so a file cut off within its smaller levels still decodes.
    if (!add_u64(h.data_start, needed, end) || end > in.size()) return fail(path, "truncated file");

    Bitmap* b = create_bitmap(h.width, h.height);
    if (!b) return fail(path, "out of memory");
    // Needed even right after the header, because a compressed attempt may have read further
    // before falling back.
    if (!in.seek(h.data_start)) {
        destroy_bitmap(b);
        return fail(path, "truncated file");
    }

    if (h.block_bytes == 0) {
        // Rows are taken as tightly packed, with no padding between them, so one read fills the
        // whole bitmap.
        if (in.read(b->pixels.data(), b->pixels.size()) != b->pixels.size()) {
            destroy_bitmap(b);
            return fail(path, "truncated file");
        }
        if (h.swap_rb)
            for (size_t i = 0; i < b->pixels.size(); i += 4)
                std::swap(b->pixels[i], b->pixels[i + 2]);
    } else {
        const size_t bb = static_cast<size_t>(h.block_bytes);
        // Partial blocks count as whole ones: a width of 10 needs 3 blocks.
        const int bw = static_cast<int>(compressed_blocks_across(h.width, 0));
        const int bh = static_cast<int>(compressed_blocks_across(h.height, 0));
        std::vector<uint8_t> row;
        try {
            row.resize(static_cast<size_t>(bw) * bb);
        } catch (const std::exception&) {
            destroy_bitmap(b);
            return fail(path, "out of memory");
        }
        // One decoded block: 4 x 4 pixels of 4 bytes, so each of its rows takes 16 bytes.
        uint8_t block[64];
        const size_t stride = static_cast<size_t>(h.width) * 4;
        for (int by = 0; by < bh; ++by) {
            // Asks once every 64 rows of blocks (256 pixel rows), first at row 63. The text is set
            // without fail(), whose path prefix would keep the worker loop from recognising it as
            // a stopped load.
            if ((by & 63) == 63 && load_stop_requested()) {
                destroy_bitmap(b);
                set_error(load_stopped_text);
                return nullptr;
            }
            if (in.read(row.data(), row.size()) != row.size()) {
                destroy_bitmap(b);
                return fail(path, "truncated file");
            }
            for (int bx = 0; bx < bw; ++bx) {
                const uint8_t* src = row.data() + static_cast<size_t>(bx) * bb;
                h.decode(src, block);
                // Blocks on the right edge may reach past the image. At width 10, block 2 starts
                // at pixel 8, so only 2 columns (8 bytes) are copied; a full 4 would spill into
                // the next row or past the buffer.
                const int cols = std::min(4, h.width - 4 * bx);
                for (int j = 0; j < 4; ++j) {
                    const int y = 4 * by + j;
                    if (y >= h.height) break;
                    std::memcpy(
                        &b->pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(bx) * 16],
                        block + j * 16, static_cast<size_t>(cols) * 4);
                }
            }
        }
    }
    b->filter = o.filter ? 1 : 0;
    b->anisotropy = o.anisotropy;
    return b;
}

Bitmap* load(Input& in, const std::string& path, const DdsOptions& o) {
    Header h;
    if (!read_header(in, path, h)) return nullptr;
    if (h.format) {
        Bitmap* b = nullptr;
        if (load_compressed(in, path, h, o, b) == Outcome::done) return b;
        // BC7 ends here with an error, since load_cpu would call a null decoder.
        if (!h.decode)
            return fail(path, (std::string(h.format->name) +
                               " needs a renderer with compressed texture support")
                                  .c_str());
    }
    return load_cpu(in, path, h, o);
}

}  // namespace

Bitmap* load_dds(const std::string& path, const DdsOptions& options) {
    return guarded_load([&]() -> Bitmap* {
        uint64_t size = 0;
        std::string reason;
        FilePtr f = open_regular_file(path, size, reason);
        if (!f) {
            set_error("Unable to open " + path + ": " + reason);
            return nullptr;
        }
        // Takes over the file, which is closed when `in` goes out of scope on every way out.
        FileInput in(std::move(f), size);
        return load(in, path, options);
    });
}

namespace detail {
bool has_dds_extension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    if (path.size() - dot != 4) return false;
    std::string ext = path.substr(dot);
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
    // hence the cast to unsigned char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".dds";
}

// `name` only labels error messages. The data is read during the call and not kept afterwards.
Bitmap* load_dds_from_memory(const uint8_t* data, uint64_t size, const std::string& name,
                             const DdsOptions& options) {
    return guarded_load([&]() -> Bitmap* {
        MemoryInput in(data, size);
        return load(in, name, options);
    });
}
}  // namespace detail
}  // namespace tv
