// bitmap_test.cpp: creating, copying and destroying bitmaps, the two copies and their flags,
// single pixels, normal maps and texture binding, against the recording renderer.
#include "core/display.h"
#include "core/error.h"
#include "core/resource.h"
#include "core/resource_internal.h"

#include "bitmap_support.h"
#include "display_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {
using tv::Bitmap;
using tv::Colour;
using tv::test::BitmapPtr;
using tv::test::Pixel;
using tv::test::pixel_of;
using tv::test::stored_pixel;

// Two different answers for "nothing there". Zeros are what an untouched pixel holds, and opaque
// black is what getpixel returns when it cannot read, so the tests can tell an empty pixel from a
// refused read.
const Pixel transparent{0, 0, 0, 0};
const Pixel opaque_black{0, 0, 0, 255};

// Lifts the allocation limit again whatever the test does.
struct AllocationLimit {
    // A limit of 0 means no limit. Resetting it in the destructor covers a test that an ASSERT
    // leaves early, which would otherwise pass its limit on to the tests after it.
    explicit AllocationLimit(uint64_t bytes) { tv::detail::set_allocation_limit(bytes); }
    ~AllocationLimit() { tv::detail::set_allocation_limit(0); }
};

// Bitmaps with a display open on the recording renderer.
class BitmapGpu : public tv::test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        open(64, 48);
        // Opening the display makes renderer calls of its own. Dropping them lets the tests
        // compare counts and whole call lists from zero.
        renderer->calls.clear();
    }

    // What a GPU draw into the bitmap's texture would leave there.
    void gpu_fill(const Bitmap* b, Pixel p) {
        // Writes straight into the renderer's texture, behind the library's back, so neither dirty
        // flag of the bitmap changes. A test that wants the GPU copy to count as newer has to
        // bring that about itself, for instance by ending a render target. The bitmap must already
        // have a texture, as at() throws for an unknown one.
        std::vector<uint8_t>& rgba = renderer->textures.at(b->texture).rgba;
        for (size_t i = 0; i < rgba.size(); i += 4) std::memcpy(&rgba[i], p.data(), 4);
    }
    int calls(const char* name) const { return renderer->count_calls(name); }
};
}  // namespace

TEST(Bitmap, CreationRefusesBadSizes) {
    struct Case {
        const char* name;
        int w, h;
    };
    // With both sides at INT_MAX the byte count w * h * 4 is just under 2^64. It fits an unsigned
    // 64-bit number without wrapping, yet must be refused as a bad size and not as a failed
    // allocation, which has another message.
    const Case cases[] = {
        {"zero width", 0, 5},
        {"negative width", -1, 1},
        {"zero height", 5, 0},
        {"negative height", 3, -7},
        {"a product past any buffer", INT_MAX, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::clear_error();
        EXPECT_EQ(tv::create_bitmap(c.w, c.h), nullptr);
        EXPECT_EQ(tv::last_error(), "Invalid bitmap dimensions or pixel buffer size");
    }
}

TEST(Bitmap, NewBitmapIsZerosInMemoryOnly) {
    BitmapPtr b(tv::create_bitmap(3, 2));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pixels, std::vector<uint8_t>(3 * 2 * 4, 0));
    // A new bitmap counts as newer in memory although nothing was drawn, because the GPU has no
    // copy yet. This flag is what makes its first GPU use send the pixels.
    EXPECT_TRUE(b->pixels_dirty);
    EXPECT_FALSE(b->gpu_dirty);
    EXPECT_EQ(b->texture, 0u);
    EXPECT_EQ(b->framebuffer, 0u);
    EXPECT_EQ(b->kind, 0);
    EXPECT_EQ(b->anisotropy, 1.0f);
    EXPECT_EQ(pixel_of(tv::getpixel(b.get(), 2, 1)), transparent);

    struct Case {
        const char* name;
        int x, y;
    };
    // 3 and 2 are the first coordinates outside a 3 by 2 bitmap. The pixels inside are
    // transparent, so opaque black shows that the bounds check answered.
    for (const Case& c : {Case{"left of", -1, 0}, Case{"right of", 3, 0}, Case{"above", 0, -1},
                          Case{"below", 0, 2}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pixel_of(tv::getpixel(b.get(), c.x, c.y)), opaque_black);
    }
    EXPECT_EQ(pixel_of(tv::getpixel(nullptr, 0, 0)), opaque_black);
}

TEST(Bitmap, PutpixelWritesTheFourBytesOnly) {
    BitmapPtr b(tv::create_bitmap(4, 4));
    ASSERT_TRUE(b);
    tv::putpixel(b.get(), 1, 2, Colour(10, 20, 30, 40));
    // Without a bounds check these would still land inside the buffer: (4, 0) is the same index as
    // (0, 1), and (-1, 3) the same as (3, 2). Comparing the whole buffer below catches that.
    tv::putpixel(b.get(), 4, 0, Colour(255, 255, 255));   // outside: nothing
    tv::putpixel(b.get(), -1, 3, Colour(255, 255, 255));  // outside: nothing
    tv::putpixel(nullptr, 0, 0, Colour(255, 255, 255));
    EXPECT_EQ(pixel_of(tv::getpixel(b.get(), 1, 2)), (Pixel{10, 20, 30, 40}));
    std::vector<uint8_t> expected(64, 0);
    // The bytes are 10, 20, 30, 40 in hexadecimal. Pixel (1, 2) in a bitmap four wide starts at (2
    // * 4 + 1) * 4 = 36.
    std::memcpy(&expected[(2 * 4 + 1) * 4], "\x0a\x14\x1e\x28", 4);
    EXPECT_EQ(b->pixels, expected);
    EXPECT_TRUE(b->pixels_dirty);
}

TEST(Bitmap, AllocationFailuresGiveTheMessagesAndNoException) {
    // The limit is 1,048,576 bytes. A 1024 by 1024 bitmap needs 4,194,304 and fails, while the 8
    // by 8 one below needs 256 and is made.
    AllocationLimit limit(1 << 20);
    tv::clear_error();
    EXPECT_EQ(tv::create_bitmap(1024, 1024), nullptr);
    EXPECT_EQ(tv::last_error(), "Unable to allocate bitmap pixel buffer");

    // A bitmap whose memory copy was released (as a video bitmap's is) cannot get it back.
    BitmapPtr b(tv::create_bitmap(8, 8));
    ASSERT_TRUE(b);
    // Lifted for a moment so that the big bitmap can exist, then set again before its pixels are
    // asked for.
    tv::detail::set_allocation_limit(0);
    BitmapPtr big(tv::create_bitmap(1024, 1024));
    ASSERT_TRUE(big);
    // Swapping with an empty vector gives the memory up. clear() would keep the capacity, and
    // refilling would then need no allocation that could fail.
    std::vector<uint8_t>().swap(big->pixels);
    // Memory holds nothing now, so it must not be marked as the newer copy.
    big->pixels_dirty = 0;
    tv::detail::set_allocation_limit(1 << 20);
    tv::clear_error();
    EXPECT_FALSE(tv::detail::ensure_ram_pixels(big.get()));
    EXPECT_EQ(tv::last_error(), "Unable to allocate bitmap pixel buffer");
    EXPECT_TRUE(big->pixels.empty());
    // Copying a region needs the parent's pixels in memory, so it fails when they cannot be had.
    EXPECT_EQ(tv::create_sub_bitmap(big.get(), 0, 0, 4, 4), nullptr);
    // The small bitmap's copy was current all along.
    EXPECT_TRUE(tv::detail::ensure_ram_pixels(b.get()));
}

TEST(Bitmap, SubBitmapCopiesTheRegionInsideTheParent) {
    BitmapPtr parent(tv::create_bitmap(4, 3));
    ASSERT_TRUE(parent);
    // Each colour encodes its position, (2, 1) giving red 3 and green 2. The added 1 and the alpha
    // of 255 keep every parent pixel different from the zeros expected outside the parent.
    auto colour_at = [](int x, int y) {
        return Colour(static_cast<uint8_t>(x + 1), static_cast<uint8_t>(y + 1), 7, 255);
    };
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) tv::putpixel(parent.get(), x, y, colour_at(x, y));

    struct Case {
        const char* name;
        int x, y, w, h;
    };
    // The result has the size asked for and is not clipped; what lies outside the parent is zeros.
    // From (-2, -1), the copy's pixel (2, 1) is the parent's (0, 0), and what is left of or above
    // it is empty. In the last case x + w is INT_MAX + 1, so a right edge worked out as an int
    // would overflow.
    const Case cases[] = {
        {"inside", 1, 1, 2, 2},
        {"past the right edge", 2, 0, 5, 3},
        {"past the bottom edge", 0, 2, 2, 3},
        {"before the top left corner", -2, -1, 4, 3},
        {"entirely outside", 10, 10, 2, 2},
        {"wider than the parent on both sides", -1, 1, 6, 1},
        {"origin near INT_MAX", INT_MAX - 1, 0, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitmapPtr sub(tv::create_sub_bitmap(parent.get(), c.x, c.y, c.w, c.h));
        ASSERT_TRUE(sub);
        ASSERT_EQ(sub->w, c.w);
        ASSERT_EQ(sub->h, c.h);
        EXPECT_TRUE(sub->pixels_dirty);
        for (int j = 0; j < c.h; ++j) {
            for (int i = 0; i < c.w; ++i) {
                // Widened to long before adding, so that the test's own sums do not depend on the
                // range of int where long is wider.
                const long px = static_cast<long>(c.x) + i, py = static_cast<long>(c.y) + j;
                const bool inside = px >= 0 && px < 4 && py >= 0 && py < 3;
                const Pixel want =
                    inside ? pixel_of(colour_at(static_cast<int>(px), static_cast<int>(py)))
                           : transparent;
                EXPECT_EQ(stored_pixel(*sub, i, j), want) << "at " << i << "," << j;
            }
        }
    }

    BitmapPtr sub(tv::create_sub_bitmap(parent.get(), 0, 0, 2, 2));
    // Each side is written after the copy was made and the other must not change, which shows that
    // the two share no memory.
    tv::putpixel(parent.get(), 0, 0, Colour(99, 99, 99, 99));
    EXPECT_EQ(pixel_of(tv::getpixel(sub.get(), 0, 0)), pixel_of(colour_at(0, 0)));
    tv::putpixel(sub.get(), 1, 1, Colour(1, 1, 1, 1));
    EXPECT_EQ(pixel_of(tv::getpixel(parent.get(), 1, 1)), pixel_of(colour_at(1, 1)));

    // A region entirely outside the parent is accepted, but a null parent or a size below one is
    // not.
    EXPECT_EQ(tv::create_sub_bitmap(nullptr, 0, 0, 1, 1), nullptr);
    EXPECT_EQ(tv::create_sub_bitmap(parent.get(), 0, 0, 0, 1), nullptr);
    EXPECT_EQ(tv::create_sub_bitmap(parent.get(), 0, 0, 1, -1), nullptr);
}

TEST(Bitmap, DestroyingANormalMapDetachesItEverywhere) {
    // A plain pointer, because the test destroys it itself while the bitmaps using it are still
    // alive.
    Bitmap* normal = tv::create_bitmap(2, 2);
    BitmapPtr a(tv::create_bitmap(2, 2)), b(tv::create_bitmap(2, 2)),
        other(tv::create_bitmap(1, 1));
    tv::set_normal_map(a.get(), normal);
    tv::set_normal_map(b.get(), normal);
    // A bystander whose normal map is a, not the one destroyed. Its link must survive, so the
    // clearing has to go by which map is attached.
    tv::set_normal_map(other.get(), a.get());
    tv::destroy_bitmap(normal);
    EXPECT_EQ(a->normal_map, nullptr);
    EXPECT_EQ(b->normal_map, nullptr);
    EXPECT_EQ(other->normal_map, a.get());

    // A source destroyed first leaves the list: destroying its old normal map touches nothing.
    Bitmap* source = tv::create_bitmap(1, 1);
    Bitmap* n2 = tv::create_bitmap(1, 1);
    tv::set_normal_map(source, n2);
    tv::destroy_bitmap(source);
    tv::destroy_bitmap(n2);  // ASan reports a use after free if the list kept `source`

    // Re-attaching replaces; detaching leaves the bitmap alone when the old map goes.
    Bitmap* n3 = tv::create_bitmap(1, 1);
    Bitmap* n4 = tv::create_bitmap(1, 1);
    tv::set_normal_map(a.get(), n3);
    // This must also take a off n3's list, or destroying n3 would clear a link that now points to
    // n4.
    tv::set_normal_map(a.get(), n4);
    tv::destroy_bitmap(n3);
    EXPECT_EQ(a->normal_map, n4);
    tv::set_normal_map(a.get(), nullptr);
    EXPECT_EQ(a->normal_map, nullptr);
    a->normal_map = n4;  // by hand: a is no longer listed, so destroying n4 leaves the field
    tv::destroy_bitmap(n4);
    EXPECT_EQ(a->normal_map, n4);
    // n4 is gone by now, so the field is emptied by hand before a is used again and destroyed.
    a->normal_map = nullptr;

    // A bitmap cannot be its own normal map: the call leaves the field null.
    tv::set_normal_map(b.get(), b.get());
    EXPECT_EQ(b->normal_map, nullptr);
    tv::set_normal_map(nullptr, b.get());
}

TEST(Bitmap, WithoutARendererTheGpuStepsFail) {
    // Closes a display that an earlier test may have left open, so that there is surely no
    // renderer here.
    tv::display_shutdown();
    BitmapPtr b(tv::create_bitmap(2, 2));
    EXPECT_FALSE(tv::upload_bitmap(b.get()));
    EXPECT_FALSE(tv::bind_texture(0, b.get()));
    EXPECT_FALSE(tv::bind_texture(0, nullptr));
    EXPECT_EQ(tv::create_video_bitmap(4, 4), nullptr);
    // The memory copy stays usable.
    tv::putpixel(b.get(), 0, 0, Colour(5, 6, 7, 8));
    EXPECT_EQ(pixel_of(tv::getpixel(b.get(), 0, 0)), (Pixel{5, 6, 7, 8}));
    // acquire_bitmap needs only a current memory copy and succeeds. download_bitmap must ask the
    // GPU and fails, but may not throw away the good copy on the way.
    EXPECT_TRUE(tv::acquire_bitmap(b.get()));
    EXPECT_FALSE(tv::download_bitmap(b.get()));
    EXPECT_EQ(b->pixels.size(), 16u) << "a valid copy survives a failed download";
}

TEST_F(BitmapGpu, MemoryBitmapUploadsOnceWhenFirstUsed) {
    BitmapPtr b(tv::create_bitmap(4, 2));
    b->filter = 1;
    b->anisotropy = 8.0f;
    b->mipmaps = 1;
    // The sampling fields above are set before the first upload because that is when the texture
    // is created and they reach its description, which is checked below.
    tv::putpixel(b.get(), 3, 1, Colour(200, 100, 50, 25));
    EXPECT_EQ(pixel_of(tv::getpixel(b.get(), 3, 1)), (Pixel{200, 100, 50, 25}));
    EXPECT_TRUE(renderer->calls.empty()) << "CPU access needs no GPU work";

    ASSERT_TRUE(tv::upload_bitmap(b.get()));
    ASSERT_NE(b->texture, 0u);
    EXPECT_FALSE(b->pixels_dirty);
    EXPECT_FALSE(b->gpu_dirty);
    const tv::test::MemoryTexture& t = renderer->textures.at(b->texture);
    EXPECT_EQ(t.rgba, b->pixels);
    EXPECT_EQ(t.desc.width, 4);
    EXPECT_EQ(t.desc.height, 2);
    EXPECT_EQ(t.desc.filter, tv::detail::TextureFilter::Linear);
    EXPECT_FALSE(t.desc.render_target);
    EXPECT_EQ(t.desc.anisotropy, 8.0f);
    EXPECT_TRUE(t.desc.mipmaps);

    // pixels_dirty is clear after the first upload, so neither this call nor the release has
    // anything to send and both counts stay at 1.
    ASSERT_TRUE(tv::upload_bitmap(b.get()));
    ASSERT_TRUE(tv::release_bitmap(b.get()));
    EXPECT_EQ(calls("create_texture"), 1);
    EXPECT_EQ(calls("upload_texture"), 1) << "an unchanged bitmap is not sent again";

    // A CPU write marks memory as newer again, so the next upload sends the pixels a second time.
    tv::putpixel(b.get(), 0, 0, Colour(1, 2, 3, 4));
    ASSERT_TRUE(tv::upload_bitmap(b.get()));
    EXPECT_EQ(calls("upload_texture"), 2);
    EXPECT_EQ(renderer->textures.at(b->texture).rgba, b->pixels);
}

TEST_F(BitmapGpu, UploadFailuresKeepTheMemoryCopyNewer) {
    struct Case {
        const char* op;
        bool texture_made;
    };
    // The two steps fail at different points. If creation fails, the texture stays 0; if the
    // upload fails, the texture is there but its content is not. pixels_dirty must stay set in
    // both, since it is what makes the retry below send the pixels.
    for (const Case& c : {Case{"create_texture", false}, Case{"upload_texture", true}}) {
        SCOPED_TRACE(c.op);
        renderer->fail = {c.op};
        BitmapPtr b(tv::create_bitmap(2, 2));
        EXPECT_FALSE(tv::upload_bitmap(b.get()));
        // Binding uploads first, so it fails for the same reason.
        EXPECT_FALSE(tv::bind_texture(1, b.get()));
        EXPECT_EQ(b->texture != 0, c.texture_made);
        EXPECT_TRUE(b->pixels_dirty);
        renderer->fail.clear();
        EXPECT_TRUE(tv::upload_bitmap(b.get()));
        EXPECT_FALSE(b->pixels_dirty);
    }
    BitmapPtr none;
    // A null bitmap and the screen have no memory copy to send, and both are refused.
    EXPECT_FALSE(tv::upload_bitmap(none.get()));
    EXPECT_FALSE(tv::upload_bitmap(tv::screen));
}

TEST_F(BitmapGpu, RenderTargetDrawnOnTheGpuIsDownloadedOnceThenUploadedAfterACpuWrite) {
    BitmapPtr t(tv::create_render_target(8, 4));
    ASSERT_TRUE(t);
    ASSERT_TRUE(tv::begin_render_target(t.get()));
    gpu_fill(t.get(), {9, 8, 7, 6});
    tv::end_render_target();
    // gpu_fill sets no flag, so this one comes from the use as a render target. Without it the
    // reads below would not know that they must download.
    ASSERT_TRUE(t->gpu_dirty);

    // The first read downloads the whole image and clears gpu_dirty; the second is then served
    // from memory, which the count of 1 confirms.
    EXPECT_EQ(pixel_of(tv::getpixel(t.get(), 7, 3)), (Pixel{9, 8, 7, 6}));
    EXPECT_EQ(pixel_of(tv::getpixel(t.get(), 0, 0)), (Pixel{9, 8, 7, 6}));
    EXPECT_EQ(calls("download_render_target"), 1) << "then answered from memory";
    EXPECT_FALSE(t->gpu_dirty);

    tv::putpixel(t.get(), 1, 1, Colour(1, 1, 1, 1));
    EXPECT_TRUE(t->pixels_dirty);
    EXPECT_FALSE(t->gpu_dirty);
    EXPECT_EQ(calls("upload_texture"), 0) << "putpixel does not upload";
    // Binding has to send the pending CPU write first, or drawing would go on over an image that
    // lacks it.
    ASSERT_TRUE(tv::begin_render_target(t.get()));  // its next GPU use
    tv::end_render_target();
    EXPECT_EQ(calls("upload_texture"), 1);
    // The red byte of pixel (1, 1) in a target eight wide is at (1 * 8 + 1) * 4 = 36.
    EXPECT_EQ(renderer->textures.at(t->texture).rgba[(1 * 8 + 1) * 4], 1);
}

TEST_F(BitmapGpu, BoundTargetIsReadAfreshAndStaysGpuNewerOncePopped) {
    BitmapPtr t(tv::create_render_target(4, 4));
    ASSERT_TRUE(tv::begin_render_target(t.get()));
    gpu_fill(t.get(), {1, 0, 0, 255});
    // While the target is bound, drawing may follow any read, so a downloaded copy cannot be
    // trusted for the next one. The second fill changes red from 1 to 2 to prove that it is
    // fetched again.
    EXPECT_EQ(pixel_of(tv::getpixel(t.get(), 0, 0)), (Pixel{1, 0, 0, 255}));
    gpu_fill(t.get(), {2, 0, 0, 255});  // drawing goes on while it is bound
    EXPECT_EQ(pixel_of(tv::getpixel(t.get(), 0, 0)), (Pixel{2, 0, 0, 255}));
    ASSERT_TRUE(tv::acquire_bitmap(t.get()));
    gpu_fill(t.get(), {3, 0, 0, 255});
    tv::end_render_target();
    EXPECT_TRUE(t->gpu_dirty);
    // If memory counted as newer here, the next GPU use would send the acquired pixels, with red
    // 2, over the drawing that left red 3.
    EXPECT_FALSE(t->pixels_dirty);
    EXPECT_EQ(pixel_of(tv::getpixel(t.get(), 3, 3)), (Pixel{3, 0, 0, 255}));
}

TEST_F(BitmapGpu, VideoBitmapIsATextureOfZerosWithoutMemoryCopy) {
    BitmapPtr v(tv::create_video_bitmap(16, 8));
    ASSERT_TRUE(v);
    EXPECT_NE(v->texture, 0u);
    EXPECT_TRUE(v->pixels.empty());
    // The buffer is given back and not just emptied, so the bitmap costs no main memory until the
    // CPU asks for its pixels.
    EXPECT_EQ(v->pixels.capacity(), 0u);
    EXPECT_FALSE(v->pixels_dirty);
    EXPECT_FALSE(v->gpu_dirty);
    EXPECT_EQ(renderer->textures.at(v->texture).rgba, std::vector<uint8_t>(16 * 8 * 4, 0));

    // Its first CPU access fetches what the GPU holds.
    gpu_fill(v.get(), {4, 5, 6, 7});
    EXPECT_EQ(pixel_of(tv::getpixel(v.get(), 15, 7)), (Pixel{4, 5, 6, 7}));
    EXPECT_EQ(calls("download_texture"), 1);

    tv::clear_error();
    // 16385 by 1 is only 65,540 bytes, so it is refused for the length of its side and not for its
    // memory.
    EXPECT_EQ(tv::create_video_bitmap(16385, 1), nullptr);
    EXPECT_EQ(tv::last_error(), "Bitmap exceeds the maximum texture size of the graphics backend");
    renderer->fail = {"upload_texture"};
    // The upload fails after the texture was created, so an unchanged count shows that creation
    // cleans up after itself.
    const size_t before = renderer->textures.size();
    EXPECT_EQ(tv::create_video_bitmap(4, 4), nullptr);
    EXPECT_EQ(renderer->textures.size(), before) << "the texture made is given back";
}

TEST_F(BitmapGpu, FailedDownloadKeepsOnlyAValidCopy) {
    // Two starting points: fresh has never had a memory copy, while valid has one that equals its
    // texture once it is uploaded.
    BitmapPtr fresh(tv::create_video_bitmap(4, 4));
    BitmapPtr valid(tv::create_bitmap(4, 4));
    tv::putpixel(valid.get(), 2, 2, Colour(1, 2, 3, 4));
    ASSERT_TRUE(tv::upload_bitmap(valid.get()));
    renderer->fail = {"download_texture"};

    EXPECT_FALSE(tv::detail::ensure_ram_pixels(fresh.get()));
    EXPECT_TRUE(fresh->pixels.empty());
    // The texture holds zeros, so opaque black means that nothing could be read.
    EXPECT_EQ(pixel_of(tv::getpixel(fresh.get(), 0, 0)), opaque_black);

    EXPECT_FALSE(tv::download_bitmap(valid.get()));
    EXPECT_EQ(pixel_of(tv::getpixel(valid.get(), 2, 2)), (Pixel{1, 2, 3, 4}));

    // A GPU-newer copy is not valid: it goes.
    valid->gpu_dirty = 1;
    // Keeping the old bytes would let a later read answer with pixels that the GPU has already
    // replaced.
    EXPECT_FALSE(tv::download_bitmap(valid.get()));
    EXPECT_TRUE(valid->pixels.empty());
}

TEST_F(BitmapGpu, CompressedBitmapHasNoCpuPixels) {
    BitmapPtr c(tv::create_video_bitmap(4, 4));
    // The flag is set by hand on a plain video bitmap. Making it uploaded zeros, so the calls are
    // cleared before uploads are counted.
    c->compressed = 1;
    renderer->calls.clear();
    // The texture already holds everything there is, so an upload succeeds without sending
    // anything.
    EXPECT_TRUE(tv::upload_bitmap(c.get()));
    EXPECT_EQ(calls("upload_texture"), 0);

    tv::clear_error();
    EXPECT_EQ(pixel_of(tv::getpixel(c.get(), 0, 0)), opaque_black);
    EXPECT_EQ(tv::last_error(), "Block-compressed bitmaps have no CPU pixels");
    EXPECT_FALSE(tv::acquire_bitmap(c.get()));
    EXPECT_FALSE(tv::download_bitmap(c.get()));
    // Reading pixels and downloading give different messages, so this one replaces the one checked
    // above.
    EXPECT_EQ(tv::last_error(), "Block-compressed bitmaps cannot be downloaded");
    EXPECT_TRUE(c->pixels.empty());
}

TEST_F(BitmapGpu, ScreenIsReadBackOnEveryRead) {
    ASSERT_NE(tv::screen, nullptr);
    // A reference into the renderer, so each change below reaches the back buffer without the
    // library being told. Only a fresh read on every access can see it.
    std::vector<uint8_t>& back = renderer->back_buffer.rgba;
    back[0] = 77;
    EXPECT_EQ(tv::getpixel(tv::screen, 0, 0).r, 77);
    back[0] = 78;
    EXPECT_EQ(tv::getpixel(tv::screen, 0, 0).r, 78);
    ASSERT_TRUE(tv::acquire_bitmap(tv::screen));
    // Two getpixel calls and the acquire make three: the screen is never answered from an earlier
    // copy.
    EXPECT_EQ(calls("download_render_target"), 3);
    EXPECT_EQ(tv::screen->pixels.size(), 64u * 48 * 4);

    tv::destroy_bitmap(tv::screen);  // nothing
    EXPECT_NE(tv::screen, nullptr);
    EXPECT_EQ(tv::getpixel(tv::screen, 0, 0).r, 78);
}

TEST_F(BitmapGpu, PutpixelOnTheDestinationDrawsAPoint) {
    BitmapPtr t(tv::create_render_target(8, 8));
    // drawn says whether a point should come out, and dest_w is the width of the surface that the
    // 2D drawing was begun for.
    struct Case {
        const char* name;
        Bitmap* b;
        bool bind;
        int x, y;
        bool drawn;
        int dest_w;
    };
    // The screen stands for whatever is the current destination, so in the last case it draws into
    // the bound target and the expected width is 8, not 64. The limits are tried on both surfaces:
    // column 63 draws and 64 does not, and 7 draws and 8 does not.
    const Case cases[] = {
        {"screen", tv::screen, false, 5, 6, true, 64},
        {"screen, last column", tv::screen, false, 63, 0, true, 64},
        {"screen, outside", tv::screen, false, 64, 0, false, 64},
        {"bound target", t.get(), true, 7, 7, true, 8},
        {"bound target, outside", t.get(), true, 8, 0, false, 8},
        {"screen while a target is bound", tv::screen, true, 2, 3, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bind) {
            ASSERT_TRUE(tv::begin_render_target(t.get()));
        }
        // Drops whatever was submitted before, so the list taken after putpixel holds its work
        // alone.
        renderer->take_submissions();
        tv::putpixel(c.b, c.x, c.y, Colour(255, 51, 0, 102));
        const std::vector<tv::test::Submission> s = renderer->take_submissions();
        // Unbound before the checks, since the continue below would otherwise leave the target
        // bound for the next case.
        if (c.bind) tv::end_render_target();
        if (!c.drawn) {
            EXPECT_TRUE(s.empty());
            continue;
        }
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].type, tv::detail::PrimitiveType::Points);
        EXPECT_EQ(s[0].texture, 0u);
        // Framebuffer 0 is the screen.
        EXPECT_EQ(s[0].target, c.bind ? t->framebuffer : 0u);
        ASSERT_EQ(s[0].vertices.size(), 1u);
        const tv::detail::Vertex2D& v = s[0].vertices[0];
        // The point sits in the middle of the pixel: (5, 6) becomes (5.5, 6.5). On whole numbers
        // it would lie on the corner between four pixels, and rounding could light a neighbour.
        EXPECT_FLOAT_EQ(v.x, c.x + 0.5f);
        EXPECT_FLOAT_EQ(v.y, c.y + 0.5f);
        EXPECT_FLOAT_EQ(v.u, 0.0f);
        // Channels are scaled from 0 to 255 down to 0 to 1, so 51 becomes 0.2 and 102 becomes 0.4.
        EXPECT_FLOAT_EQ(v.r, 1.0f);
        EXPECT_FLOAT_EQ(v.g, 0.2f);
        EXPECT_FLOAT_EQ(v.b, 0.0f);
        EXPECT_FLOAT_EQ(v.a, 0.4f);
        EXPECT_EQ(renderer->begin_2d_width, c.dest_w);
    }
    EXPECT_TRUE(t->pixels.empty()) << "no memory copy was made";
}

TEST_F(BitmapGpu, DestroyReleasesGpuObjectsAndRefusesBoundTargets) {
    BitmapPtr outer(tv::create_render_target(4, 4));
    // A plain pointer, since the test destroys this one itself; outer is left to its owner.
    Bitmap* inner = tv::create_render_target(2, 2);
    ASSERT_TRUE(tv::begin_render_target(outer.get()));
    ASSERT_TRUE(tv::begin_render_target(inner));
    // The outer target is not the one being drawn to, but it comes back when the inner one ends,
    // so it has to be refused as well.
    for (Bitmap* b : {outer.get(), inner}) {
        tv::clear_error();
        tv::destroy_bitmap(b);
        EXPECT_EQ(tv::last_error(), "Cannot destroy a bitmap while it is an active render target");
        EXPECT_EQ(renderer->textures.count(b->texture), 1u) << "left intact and usable";
    }
    tv::end_render_target();
    // The id is saved now because inner cannot be read once it is destroyed.
    const uint32_t texture = inner->texture;
    renderer->calls.clear();
    tv::destroy_bitmap(inner);
    // The flush must come first: queued 2D drawing may still use the texture that is about to go.
    EXPECT_EQ(renderer->calls, (std::vector<std::string>{"flush_2d", "destroy_render_target"}));
    EXPECT_FALSE(renderer->textures.count(texture));
    // Releases outer, which could not be destroyed at the end of the test while still bound.
    tv::end_render_target();

    Bitmap* plain = tv::create_bitmap(2, 2);
    ASSERT_TRUE(tv::upload_bitmap(plain));
    renderer->calls.clear();
    tv::destroy_bitmap(plain);
    EXPECT_EQ(renderer->calls, (std::vector<std::string>{"flush_2d", "destroy_texture"}));

    renderer->calls.clear();
    tv::destroy_bitmap(tv::create_bitmap(2, 2));
    // The flush is issued even for a bitmap that never had a texture, so destroying one always
    // ends the current batch.
    EXPECT_EQ(renderer->calls, (std::vector<std::string>{"flush_2d"}));
    tv::destroy_bitmap(nullptr);
}

TEST_F(BitmapGpu, BindTextureUploadsThenBinds) {
    EXPECT_TRUE(tv::bind_texture(3, nullptr)) << "unbinding needs nothing bound";
    EXPECT_EQ(renderer->texture_units.at(3), 0u);

    BitmapPtr b(tv::create_bitmap(2, 2));
    tv::putpixel(b.get(), 0, 0, Colour(8, 8, 8, 8));
    // The bitmap has only its memory copy so far, so binding has to create the texture and fill it
    // before the unit can point to it.
    ASSERT_TRUE(tv::bind_texture(2, b.get()));
    EXPECT_EQ(renderer->texture_units.at(2), b->texture);
    EXPECT_EQ(renderer->textures.at(b->texture).rgba, b->pixels);
    EXPECT_FALSE(b->pixels_dirty);

    EXPECT_FALSE(tv::bind_texture(0, tv::screen));
    // A Bitmap that none of the create functions made: binding it has to be refused too.
    Bitmap empty;
    EXPECT_FALSE(tv::bind_texture(0, &empty));
}
