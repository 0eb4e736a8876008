// font_alloc_test.cpp: once warmed up, drawing through the glyph atlas allocates nothing. A
// program of its own, as it replaces the global operator new to count.
#include "core/display.h"
#include "core/error.h"
#include "core/font.h"
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// GCC pairs the replaced operators with malloc and free by name and warns; they do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The recording renderer logs every call by name, which allocates; this one keeps quiet on the
// calls a steady atlas draw makes.
class QuietRenderer : public tv::test::RecordingRenderer {
public:
    bool begin_2d(int, int) override { return true; }
    void set_premultiplied_alpha(bool) override {}
    void submit_2d(tv::detail::PrimitiveType, const tv::detail::Vertex2D*, int count,
                   uint32_t) override {
        vertices += count;
    }
    long vertices = 0;
};

TEST(AtlasDrawing, SteadyDrawingAllocatesNothing) {
    QuietRenderer* renderer = nullptr;
    tv::detail::set_renderer_factory_override([&renderer](tv::GraphicsBackend) {
        auto r = tv::detail::make_renderer<QuietRenderer>();
        renderer = static_cast<QuietRenderer*>(r.get());
        return r;
    });
    ASSERT_TRUE(tv::set_gfx_mode(1, 640, 480, 0, 0)) << tv::last_error();
    TTF_Font* font = tv::open_font("assets/fonts/DejaVuSans.ttf", 14);
    ASSERT_NE(font, nullptr);

    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i)
        lines.push_back("Score " + std::to_string(i * 977) +
                        std::string(static_cast<size_t>(i), 'x') + "\nLives ~|{}");
    const tv::Colour colour(255, 240, 170, 255);
    auto frame = [&] {
        for (size_t i = 0; i < lines.size(); ++i)
            tv::draw_text_atlas(font, 10, static_cast<int>(i) * 9, colour, lines[i], 640, 480);
    };
    frame();  // warm-up: the atlas and the scratch vertices grow here
    const long vertices_before = renderer->vertices;
    const long before = allocations.load();
    for (int i = 0; i < 10; ++i) frame();
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_GT(renderer->vertices, vertices_before);

    tv::close_font(font);
    tv::display_shutdown();
    tv::detail::set_renderer_factory_override(nullptr);
}

// The printf family formats into a buffer kept between calls: no string per call.
TEST(PrintfDrawing, SteadyPrintingAllocatesNothing) {
    QuietRenderer* renderer = nullptr;
    tv::detail::set_renderer_factory_override([&renderer](tv::GraphicsBackend) {
        auto r = tv::detail::make_renderer<QuietRenderer>();
        renderer = static_cast<QuietRenderer*>(r.get());
        return r;
    });
    ASSERT_TRUE(tv::set_gfx_mode(1, 640, 480, 0, 0)) << tv::last_error();
    TTF_Font* font = tv::get_default_monospace_font();
    ASSERT_NE(font, nullptr);
    const tv::Colour colour(200, 220, 255, 255);
    auto frame = [&](int n) {
        for (int i = 0; i < 50; ++i)
            tv::textprintf(font, 4, i * 9, colour, "line %d of a long enough status text: %08.3f",
                           i + n, 0.25 * (i + n));
        tv::gprintf(4, 460, colour, "score %d, a text longer than any short string", n);
        tv::gprintf_center(470, colour, "centred %d and long enough to need the heap", n);
    };
    frame(0);  // warm-up: the atlas, the scratch vertices and the format buffer grow here
    const long vertices_before = renderer->vertices;
    const long before = allocations.load();
    for (int i = 1; i <= 10; ++i) frame(i);
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_GT(renderer->vertices, vertices_before);

    tv::display_shutdown();
    tv::detail::set_renderer_factory_override(nullptr);
}

}  // namespace
