// gl_renderer_textures.cpp: OpenGL textures, block-compressed textures and texture arrays.
#include "backends/gl/gl_renderer.h"
#include "backends/gl/gl_state.h"
#include "core/gl2d.h"
#include "core/texture_rules.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tv::detail {
namespace {

// Creates, fills, reads back and deletes GL textures, block-compressed textures and texture
// arrays. Each creating path makes a name, sets sampling and storage under scoped state saves, and
// hands the name out as the id only if GL reported no error; on failure the id is 0. The sizes
// entered in texture_sizes at creation are what upload_texture and download_texture check their
// arguments against, while array textures get no entry. Uploads and downloads first flush the
// pending 2D batch, so pixels and draws keep the order in which they were asked for.
void set_filters(GLenum target, TextureFilter filter, bool mip_levels) {
    const bool linear = filter == TextureFilter::Linear;
    // A mipmapped minifying filter on a texture with only level 0 would make it incomplete under
    // GL's default level range, so the filter follows the levels that exist. Magnifying has no
    // mipmap modes.
    const GLint min_filter = linear ? (mip_levels ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR)
                                    : (mip_levels ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, min_filter);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
}

bool anisotropy_supported() {
    return SDL_GL_ExtensionSupported("GL_EXT_texture_filter_anisotropic") == SDL_TRUE;
}

// Sets the bound texture's maximum anisotropy by the common rule (none for a nearest texture),
// kept within the driver's limit.
void set_anisotropy(GLenum target, TextureFilter filter, float requested) {
    const float wanted = sampler_anisotropy(filter, requested);
    // The negated comparison also turns away NaN.
    if (!(wanted > 1.0f) || !anisotropy_supported()) return;
    // Emptied here so that the check after the query sees only the query's own error.
    drain_gl_errors();
    GLfloat maximum = 1.0f;
    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &maximum);
    if (glGetError() != GL_NO_ERROR || !(maximum > 1.0f)) return;
    // The clamp needs a maximum of at least 1, which the test above has established. A request of
    // 16 on a driver that allows 8 becomes 8.
    glTexParameterf(target, GL_TEXTURE_MAX_ANISOTROPY_EXT, std::clamp(wanted, 1.0f, maximum));
}

// What GL calls a block format, and the extension a driver must list before that name may be used.
struct CompressedFormatInfo {
    GLenum internal_format;
    const char* extension;
};

// False for a format OpenGL cannot take. No default: a new format needs its case.
bool compressed_format_info(CompressedFormat format, CompressedFormatInfo& out) {
    switch (format) {
    case CompressedFormat::BC1:
        out = {GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, "GL_EXT_texture_compression_s3tc"};
        return true;
    case CompressedFormat::BC3:
        out = {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, "GL_EXT_texture_compression_s3tc"};
        return true;
    case CompressedFormat::BC7:
        out = {GL_COMPRESSED_RGBA_BPTC_UNORM, "GL_ARB_texture_compression_bptc"};
        return true;
    }
    // Reached only by a value outside the cases above; out is then left untouched.
    return false;
}

}  // namespace

bool GLRenderer::create_texture(const TextureDesc& desc, uint32_t& id) {
    uint32_t gl_error = 0;
    return create_texture_reporting(desc, id, gl_error);
}

// A false result with gl_error still GL_NO_ERROR means the texture was refused before its storage
// was asked for: no context, an unacceptable description or no name. Any other gl_error is the
// driver's refusal.
bool GLRenderer::create_texture_reporting(const TextureDesc& desc, uint32_t& id,
                                          uint32_t& gl_error) {
    id = 0;
    gl_error = GL_NO_ERROR;
    // No side limit here: the driver refuses an oversized texture, and its error is the one a
    // failed render target reports.
    if (!context.is_valid() || !texture_desc_acceptable(desc, std::numeric_limits<int>::max()))
        return false;
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return false;
    {
        // The inner scope ends before the result is handled, so the previous binding and
        // pixel-store state are back by the time a failed name is deleted.
        SavedTextureUnit saved(GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D);
        // With a pixel unpack buffer bound, the null pointers below would mean offset 0 in that
        // buffer instead of no data. This save unbinds it.
        SavedPixelStore unpack(SavedPixelStore::Unpack);
        // An error left by earlier, unrelated work must not fail this texture.
        drain_gl_errors();
        glBindTexture(GL_TEXTURE_2D, name);
        set_filters(GL_TEXTURE_2D, desc.filter, desc.mipmaps);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        set_anisotropy(GL_TEXTURE_2D, desc.filter, desc.anisotropy);
        // Drained a second time so that an error from the sampling parameters is not taken for a
        // failed allocation.
        drain_gl_errors();
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, desc.width, desc.height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, nullptr);
        // The mipmapped filter needs storage for every level down to 1x1. An 8x4 texture needs
        // 4x2, 2x1 and 1x1 after level 0.
        if (desc.mipmaps) {
            const int levels = full_mip_chain_levels(desc.width, desc.height);
            for (int i = 1; i < levels; ++i) {
                glTexImage2D(GL_TEXTURE_2D, i, GL_RGBA8, mip_level_side(desc.width, i),
                             mip_level_side(desc.height, i), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            }
        }
        // GL keeps an error until it is read, so one check covers all the levels.
        gl_error = glGetError();
    }
    if (gl_error != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        return false;
    }
    texture_sizes[name] = {desc.width, desc.height};
    // GL may hand out a deleted name again, and the new storage has no defined contents, so no
    // texel colour may stay recorded for it.
    single_texels.erase(name);
    if (desc.mipmaps) mipmapped_textures.insert(name);
    id = name;
    return true;
}

// Writes a block no larger than the texture, starting at its left edge; a larger block, or an id
// without a recorded size, is refused.
bool GLRenderer::upload_texture(uint32_t id, int width, int height, const uint8_t* rgba) {
    if (id == 0 || !rgba || width < 1 || height < 1) return false;
    const auto it = texture_sizes.find(id);
    if (it == texture_sizes.end() || width > it->second.first || height > it->second.second) {
        return false;
    }
    // Draws submitted before the upload show the texture as it was.
    flush_2d();
    // A target's texture holds what it rendered, bottom row first; pixels given top row first
    // go in reversed, so drawing into the target afterwards and showing it agree.
    std::vector<uint8_t> reversed;
    int y = 0;
    // For a 4x4 target and a 4x2 upload, given row 0 goes to reversed row 1 and given row 1 to row
    // 0, and y becomes 4 - 2 = 2. The block fills GL rows 2 and 3, with the first given row in row
    // 3, the top.
    if (target_textures.count(id) != 0) {
        const size_t row = static_cast<size_t>(width) * 4;
        reversed.resize(row * static_cast<size_t>(height));
        for (int i = 0; i < height; ++i)
            std::copy(rgba + static_cast<size_t>(i) * row, rgba + static_cast<size_t>(i + 1) * row,
                      reversed.data() + static_cast<size_t>(height - 1 - i) * row);
        // From here rgba points into reversed, which therefore has to live until the mip chain has
        // been built from it.
        rgba = reversed.data();
        y = it->second.second - height;
    }
    SavedTextureUnit saved(GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D);
    SavedPixelStore unpack(SavedPixelStore::Unpack);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    // The colour of a 1x1 texture is remembered only when this upload alone decides it. A target
    // is left out because rendering changes its texel without coming through here.
    if (it->second == std::make_pair(1, 1) && target_textures.count(id) == 0)
        single_texels[id] = {rgba[0], rgba[1], rgba[2], rgba[3]};
    else
        single_texels.erase(id);
    if (mipmapped_textures.count(id) != 0) {
        // The chain can be built only from a complete level 0, and a partial upload holds just
        // part of it. A full-height upload has y at 0 for targets too.
        if (y == 0 && width == it->second.first && height == it->second.second) {
            // The levels every backend uploads, not the driver's own: its filter differs on odd
            // sides and weighs colour without alpha.
            const std::vector<uint8_t> chain = build_mip_chain(rgba, width, height);
            // The chain begins with level 1, not level 0. For a 4x2 texture, level 1 (2x1) takes 8
            // bytes at offset 0 and level 2 (1x1) takes 4 bytes at offset 8.
            size_t offset = 0;
            for (int level = 1; level < full_mip_chain_levels(width, height); ++level) {
                const int w = mip_level_side(width, level), h = mip_level_side(height, level);
                const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
                // Stops before reading past the end should the chain be shorter than the level
                // count asks for.
                if (offset + bytes > chain.size()) break;
                glTexSubImage2D(GL_TEXTURE_2D, level, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE,
                                chain.data() + offset);
                offset += bytes;
            }
        } else {
            // The rest of level 0 exists only in GL, so the driver rebuilds the smaller levels
            // from it.
            glGenerateMipmap(GL_TEXTURE_2D);
        }
    }
    return true;
}

// Reads back the whole of level 0, and rgba must hold width * height * 4 bytes. The size must
// match exactly because glGetTexImage takes no size and writes the full level. Rows come in stored
// order, so a target's start at the bottom.
bool GLRenderer::download_texture(uint32_t id, int width, int height, uint8_t* rgba) {
    if (id == 0 || !rgba || width <= 0 || height <= 0) return false;
    const auto it = texture_sizes.find(id);
    if (it == texture_sizes.end() || it->second != std::make_pair(width, height)) return false;
    flush_2d();
    SavedTextureUnit saved(GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D);
    SavedPixelStore pack(SavedPixelStore::Pack);
    glBindTexture(GL_TEXTURE_2D, id);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return true;
}

void GLRenderer::destroy_texture(uint32_t id) {
    if (id == 0 || !context.is_valid()) return;
    // The pending batch still refers to this texture, so it has to be drawn before the name is
    // deleted.
    if (id == batch.key.texture) flush_2d();
    const GLuint name = id;
    glDeleteTextures(1, &name);
    // Every record under this id goes, since GL may give the same name to a later texture.
    texture_sizes.erase(id);
    single_texels.erase(id);
    mipmapped_textures.erase(id);
    target_textures.erase(id);
    drop_upright_copy(id);
}

// The lookup comes first because it fills in the extension name the second test reads.
bool GLRenderer::supports_compressed_format(CompressedFormat format) const {
    CompressedFormatInfo info{};
    return compressed_format_info(format, info) &&
           SDL_GL_ExtensionSupported(info.extension) == SDL_TRUE;
}

bool GLRenderer::create_texture_compressed(const CompressedTextureDesc& desc, const uint8_t* data,
                                           uint32_t& id) {
    id = 0;
    if (!context.is_valid() || !compressed_desc_acceptable(desc, data, max_texture_size()) ||
        !supports_compressed_format(desc.format)) {
        return false;
    }
    CompressedFormatInfo info{};
    // The support check filled an info of its own, so the lookup is repeated to fill this one.
    if (!compressed_format_info(desc.format, info))
        return refuse_compressed_format(desc.format, "the OpenGL renderer");
    const uint64_t block_bytes = compressed_block_bytes(desc.format);

    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return false;
    GLenum gl_error = GL_NO_ERROR;
    {
        SavedTextureUnit saved(GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D);
        SavedPixelStore unpack(SavedPixelStore::Unpack);
        drain_gl_errors();
        glBindTexture(GL_TEXTURE_2D, name);
        set_filters(GL_TEXTURE_2D, desc.filter, desc.levels >= 2);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
        // GL's default maximum level is 1000, so a chain that stops before 1x1 would count as
        // incomplete. With one level this sets 0.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, desc.levels - 1);
        set_anisotropy(GL_TEXTURE_2D, desc.filter, desc.anisotropy);
        drain_gl_errors();
        uint64_t offset = 0;
        for (int j = 0; j < desc.levels; ++j) {
            // GL demands the exact byte count, in whole 4x4 blocks. An 8x8 BC1 image at 8 bytes a
            // block takes 32 bytes, then 8 for 4x4 and still 8 for 2x2, so the levels start at
            // offsets 0, 32 and 40.
            const uint64_t bytes = compressed_level_bytes(desc.width, desc.height, j, block_bytes);
            glCompressedTexImage2D(GL_TEXTURE_2D, j, info.internal_format,
                                   mip_level_side(desc.width, j), mip_level_side(desc.height, j), 0,
                                   static_cast<GLsizei>(bytes), data + offset);
            offset += bytes;
        }
        gl_error = glGetError();
    }
    if (gl_error != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        return false;
    }
    texture_sizes[name] = {desc.width, desc.height};
    single_texels.erase(name);
    id = name;
    return true;
}

// Falls back to 16384 without a context and also when the query fails, which gl_get_int reports as
// 0.
int GLRenderer::max_texture_size() const {
    if (!context.is_valid()) return 16384;
    const GLint size = gl_get_int(GL_MAX_TEXTURE_SIZE);
    return size > 0 ? size : 16384;
}

// Without a context no layers are offered; a driver's limit of 4096 is reported as 2048.
int GLRenderer::max_texture_array_layers() const {
    if (!context.is_valid()) return 0;
    return std::min<GLint>(gl_get_int(GL_MAX_ARRAY_TEXTURE_LAYERS), 2048);
}

// The data holds level 0 of all layers, then level 1 of all layers, and so on, tightly packed.
// Both saves last to the end of the function, so every return restores the binding and the pixel
// store.
bool GLRenderer::create_texture_array(const TextureArrayDesc& desc, const uint8_t* data,
                                      uint32_t& id) {
    id = 0;
    if (!context.is_valid()) return false;
    if (!texture_array_desc_acceptable(desc, data, max_texture_size(), max_texture_array_layers()))
        return false;

    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return false;
    SavedTextureUnit saved(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BINDING_2D_ARRAY);
    SavedPixelStore unpack(SavedPixelStore::Unpack);
    // The only drain before the check below, so an error from the parameter calls fails the array
    // too.
    drain_gl_errors();
    glBindTexture(GL_TEXTURE_2D_ARRAY, name);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, desc.levels - 1);
    uint64_t offset = 0;
    for (int i = 0; i < desc.levels; ++i) {
        const int w = mip_level_side(desc.width, i);
        const int h = mip_level_side(desc.height, i);
        glTexImage3D(GL_TEXTURE_2D_ARRAY, i, GL_RGBA8, w, h, desc.layers, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, data + offset);
        // For 4x4 with 3 layers, level 0 takes 4 * 4 * 4 * 3 = 192 bytes and level 1 takes 48, so
        // level 2 starts at 240.
        offset += static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4u *
                  static_cast<uint64_t>(desc.layers);
    }
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        return false;
    }
    // No extension check: a driver without anisotropic filtering only leaves an error behind.
    GLfloat maximum = 1.0f;
    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &maximum);
    if (glGetError() == GL_NO_ERROR && maximum > 1.0f) {
        glTexParameterf(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_ANISOTROPY_EXT,
                        std::min(maximum, max_sampler_anisotropy));
    }
    // Clears what an unsupported anisotropy query or setting left, so later error checks do not
    // see it.
    drain_gl_errors();
    id = name;
    return true;
}

// There are no records to erase, because create_texture_array enters none.
void GLRenderer::destroy_texture_array(uint32_t id) {
    if (id == 0 || !context.is_valid()) return;
    const GLuint name = id;
    glDeleteTextures(1, &name);
}

}  // namespace tv::detail
