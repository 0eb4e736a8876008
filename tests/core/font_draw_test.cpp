// font_draw_test.cpp: what text drawing submits to the renderer: the atlas and one-off paths,
// line breaks, the texture limits, the panel, the printf family, the cached text texture, text
// blocks, and GPU ids across display shut-downs.
#include "core/display.h"
#include "core/error_internal.h"
#include "core/font.h"
#include "core/font_internal.h"
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using tv::Colour;
using tv::detail::PrimitiveType;
using tv::detail::Vertex2D;
using tv::test::RecordingRenderer;
using tv::test::Submission;

const char* const sans_path = "assets/fonts/DejaVuSans.ttf";
const char* const mono_path = "assets/fonts/DejaVuSansMono.ttf";

class LimitedRenderer : public RecordingRenderer {
public:
    explicit LimitedRenderer(int limit) : limit(limit) {}
    int max_texture_size() const override { return limit; }
    int limit;
};

// A 640 by 480 display on a recording renderer (or one with a texture size limit), and DejaVu
// Sans Mono at 12 points: every character advances 7 pixels.
class TextDrawing : public ::testing::Test {
protected:
    void SetUp() override { open_display(); }
    void TearDown() override {
        tv::set_text_panel_style(tv::TextPanelStyle{});
        for (TTF_Font* f : fonts) tv::close_font(f);
        tv::display_shutdown();
        tv::detail::set_renderer_factory_override(nullptr);
    }

    // limit 0: the plain recording renderer, which keeps the base texture size.
    void open_display(int limit = 0) {
        tv::detail::set_renderer_factory_override([this, limit](tv::GraphicsBackend) {
            auto r = limit ? tv::detail::make_renderer<LimitedRenderer>(limit)
                           : tv::detail::make_renderer<RecordingRenderer>();
            renderer = static_cast<RecordingRenderer*>(r.get());
            return r;
        });
        ASSERT_TRUE(tv::set_gfx_mode(1, 640, 480, 0, 0)) << tv::last_error();
        renderer->take_submissions();
        renderer->calls.clear();
    }

    TTF_Font* open(const char* path, int size) {
        TTF_Font* f = tv::open_font(path, size);
        EXPECT_NE(f, nullptr) << tv::last_error();
        fonts.push_back(f);
        return f;
    }
    TTF_Font* mono() {
        if (!mono_font) mono_font = open(mono_path, 12);
        return mono_font;
    }

    int calls(const char* name) const { return renderer->count_calls(name); }
    uint32_t atlas_texture(TTF_Font* f) const {
        const tv::FontAtlas* a = tv::detail::font_atlas_of(f);
        return a ? a->texture : 0;
    }
    const tv::GlyphInfo& glyph(TTF_Font* f, uint32_t c) const {
        return tv::detail::font_atlas_of(f)->glyphs.at(c);
    }

    RecordingRenderer* renderer = nullptr;  // owned by the display
    std::vector<TTF_Font*> fonts;
    TTF_Font* mono_font = nullptr;
};

void expect_colour(const Vertex2D& v, const Colour& c) {
    EXPECT_FLOAT_EQ(v.r, c.r / 255.0f);
    EXPECT_FLOAT_EQ(v.g, c.g / 255.0f);
    EXPECT_FLOAT_EQ(v.b, c.b / 255.0f);
    EXPECT_FLOAT_EQ(v.a, c.a / 255.0f);
}

TEST_F(TextDrawing, NineCharacterLabelIsOneAtlasSubmission) {
    TTF_Font* f = mono();
    const Colour gold(250, 200, 20, 128);
    tv::draw_text_atlas(f, 10, 20, gold, "Score 100", 640, 480);
    const std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 1u);
    const Submission& s = subs[0];
    EXPECT_EQ(s.type, PrimitiveType::Triangles);
    ASSERT_EQ(s.vertices.size(), 48u);  // 8 glyphs with an image; the space only advances
    EXPECT_NE(s.texture, 0u);
    EXPECT_EQ(s.texture, atlas_texture(f));
    EXPECT_FALSE(s.premultiplied);
    EXPECT_EQ(renderer->begin_2d_width, 640);
    EXPECT_EQ(renderer->begin_2d_height, 480);
    const tv::FontAtlas& atlas = *tv::detail::font_atlas_of(f);
    EXPECT_EQ(atlas.width, 512);
    EXPECT_EQ(atlas.height, 256);
    EXPECT_EQ(renderer->textures.at(s.texture).rgba, atlas.pixels);

    // The first quad is the 'S' at the pen, its corners and atlas coordinates from its record.
    const tv::GlyphInfo& g = glyph(f, 'S');
    const float x0 = 10.0f + std::min(g.minx, 0), y0 = 20.0f;
    const float x1 = x0 + g.width, y1 = y0 + g.height;
    const float u0 = g.atlas_x / 512.0f, u1 = (g.atlas_x + g.width) / 512.0f;
    const float v0 = g.atlas_y / 256.0f, v1 = (g.atlas_y + g.height) / 256.0f;
    const float expected[6][4] = {{x0, y0, u0, v0}, {x1, y0, u1, v0}, {x1, y1, u1, v1},
                                  {x0, y0, u0, v0}, {x1, y1, u1, v1}, {x0, y1, u0, v1}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(s.vertices[i].x, expected[i][0]);
        EXPECT_FLOAT_EQ(s.vertices[i].y, expected[i][1]);
        EXPECT_FLOAT_EQ(s.vertices[i].u, expected[i][2]);
        EXPECT_FLOAT_EQ(s.vertices[i].v, expected[i][3]);
    }
    for (const Vertex2D& v : s.vertices) expect_colour(v, gold);
    // "1" after "Score " starts six advances in.
    const tv::GlyphInfo& one = glyph(f, '1');
    EXPECT_FLOAT_EQ(s.vertices[30].x, 10.0f + 6 * 7 + std::min(one.minx, 0));

    // Steady drawing touches no texture.
    renderer->calls.clear();
    tv::draw_text_atlas(f, 0, 0, gold, "Score 200", 640, 480);
    EXPECT_EQ(calls("create_texture") + calls("upload_texture") + calls("destroy_texture"), 0);
    EXPECT_EQ(renderer->take_submissions().size(), 1u);
}

TEST_F(TextDrawing, TextBeyondTheAtlasSetIsOneTextureMadeAndDestroyed) {
    TTF_Font* f = mono();
    const char* const texts[] = {"a\tb", "caf\xC3\xA9", "del\x7F", "\x01"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        renderer->calls.clear();
        // As a render-target sprite drawn before leaves it.
        renderer->premultiplied = true;
        tv::draw_text_atlas(f, 30, 40, Colour(255, 0, 0), text, 640, 480);
        EXPECT_EQ(calls("create_texture"), 1);
        EXPECT_EQ(calls("destroy_texture"), 1);
        EXPECT_TRUE(renderer->textures.empty());
        const std::vector<Submission> subs = renderer->take_submissions();
        ASSERT_EQ(subs.size(), 1u);
        EXPECT_EQ(subs[0].type, PrimitiveType::TriangleFan);
        ASSERT_EQ(subs[0].vertices.size(), 4u);
        EXPECT_FLOAT_EQ(subs[0].vertices[0].x, 30.0f);
        EXPECT_FLOAT_EQ(subs[0].vertices[0].y, 40.0f);
        EXPECT_FLOAT_EQ(subs[0].vertices[2].u, 1.0f);
        EXPECT_FLOAT_EQ(subs[0].vertices[2].v, 1.0f);
        for (const Vertex2D& v : subs[0].vertices) expect_colour(v, Colour(255, 255, 255));
        // SDL_ttf's rendering has straight alpha.
        EXPECT_FALSE(subs[0].premultiplied);
    }
    EXPECT_EQ(tv::detail::font_atlas_of(f), nullptr);
}

TEST_F(TextDrawing, LineFeedReturnsToXOneLineSkipLower) {
    TTF_Font* f = mono();
    tv::draw_text_atlas(f, 50, 60, Colour(), "A\nB", 640, 480);
    tv::draw_text_atlas(f, 50, 60, Colour(), "A\r\nB", 640, 480);
    const std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 2u);
    ASSERT_EQ(subs[0].vertices.size(), 12u);
    const tv::GlyphInfo& b = glyph(f, 'B');
    EXPECT_FLOAT_EQ(subs[0].vertices[6].x, 50.0f + std::min(b.minx, 0));
    EXPECT_FLOAT_EQ(subs[0].vertices[6].y, 60.0f + TTF_FontLineSkip(f));
    ASSERT_EQ(subs[1].vertices.size(), subs[0].vertices.size());
    for (size_t i = 0; i < subs[0].vertices.size(); ++i) {
        EXPECT_FLOAT_EQ(subs[1].vertices[i].x, subs[0].vertices[i].x);
        EXPECT_FLOAT_EQ(subs[1].vertices[i].y, subs[0].vertices[i].y);
    }
}

TEST_F(TextDrawing, TextureLimitDecidesBetweenAtlasGrowthAndOneOff) {
    struct Case {
        const char* name;
        int limit;
        int point_size;
        bool atlas;
        int height;
    };
    const Case cases[] = {
        {"512 lets a large font grow once", 512, 64, true, 512},
        {"the base default lets it grow on", 0, 64, true, 1024},
        {"below 512 there is no atlas", 511, 12, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_display(c.limit);
        TTF_Font* f = open(sans_path, c.point_size);
        renderer->calls.clear();
        tv::draw_text_atlas(f, 0, 0, Colour(), "Score", 640, 480);
        const tv::FontAtlas* atlas = tv::detail::font_atlas_of(f);
        EXPECT_EQ(atlas != nullptr, c.atlas);
        const std::vector<Submission> subs = renderer->take_submissions();
        ASSERT_EQ(subs.size(), 1u);
        if (atlas) {
            EXPECT_EQ(atlas->height, c.height);
            EXPECT_EQ(calls("create_texture"), 1);
            EXPECT_EQ(calls("destroy_texture"), 0);
            EXPECT_EQ(renderer->textures.at(atlas->texture).height, c.height);
            EXPECT_EQ(subs[0].type, PrimitiveType::Triangles);
        } else {
            // Every call pays for its own texture, and the next draw tries the atlas again.
            EXPECT_EQ(subs[0].type, PrimitiveType::TriangleFan);
            tv::draw_text_atlas(f, 0, 0, Colour(), "Score", 640, 480);
            EXPECT_EQ(calls("create_texture"), 2);
            EXPECT_EQ(calls("destroy_texture"), 2);
            EXPECT_EQ(tv::detail::font_atlas_of(f), nullptr);
        }
    }
}

TEST_F(TextDrawing, FullAtlasSkipsGlyphsItCouldNotHold) {
    open_display(512);
    TTF_Font* f = open(sans_path, 64);
    tv::draw_text_atlas(f, 0, 0, Colour(), "!", 640, 480);
    const tv::FontAtlas& atlas = *tv::detail::font_atlas_of(f);
    ASSERT_EQ(atlas.height, 512);
    ASSERT_FALSE(glyph(f, '~').valid);  // the last of the preload
    ASSERT_TRUE(glyph(f, '!').valid);
    renderer->take_submissions();
    tv::draw_text_atlas(f, 0, 0, Colour(), "!~!", 640, 480);
    const std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 1u);
    ASSERT_EQ(subs[0].vertices.size(), 12u);
    // The invalid glyph does not move the pen.
    EXPECT_FLOAT_EQ(subs[0].vertices[6].x - subs[0].vertices[0].x,
                    static_cast<float>(glyph(f, '!').advance));
}

// A glyph wider than the atlas's 512 pixels sends its strings down the one-off path; the
// atlas keeps drawing the others.
TEST_F(TextDrawing, GlyphTooWideForAShelfIsDrawnOneOff) {
    TTF_Font* f = open(sans_path, 520);  // early glyphs of the preload fit, late ones do not
    tv::draw_text_atlas(f, 0, 0, Colour(), "!", 640, 480);
    ASSERT_NE(atlas_texture(f), 0u);
    ASSERT_TRUE(glyph(f, 'W').one_off);
    renderer->take_submissions();
    renderer->calls.clear();
    tv::draw_text_atlas(f, 0, 0, Colour(), "!W", 640, 480);
    EXPECT_EQ(calls("create_texture"), 1);
    EXPECT_EQ(calls("destroy_texture"), 1);
    std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].type, PrimitiveType::TriangleFan);
    EXPECT_GT(subs[0].vertices[1].x, 512.0f);
    tv::draw_text_atlas(f, 0, 0, Colour(), "!", 640, 480);
    subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].texture, atlas_texture(f));
}

TEST_F(TextDrawing, NothingWithoutARendererOrOnFailedTextures) {
    TTF_Font* f = mono();
    tv::display_shutdown();
    tv::detail::set_error("before");
    tv::draw_text_atlas(f, 0, 0, Colour(), "abc", 640, 480);
    tv::draw_text_atlas(f, 0, 0, Colour(), "caf\xC3\xA9", 640, 480);
    EXPECT_EQ(tv::detail::font_atlas_of(f), nullptr);
    EXPECT_EQ(tv::last_error(), "before");

    open_display();
    renderer->fail = {"create_texture"};
    tv::draw_text_atlas(f, 0, 0, Colour(), "abc", 640, 480);
    EXPECT_EQ(tv::detail::font_atlas_of(f), nullptr);
    EXPECT_TRUE(renderer->take_submissions().empty());

    // A failed first upload discards the atlas and its texture.
    renderer->fail = {"upload_texture"};
    renderer->calls.clear();
    tv::draw_text_atlas(f, 0, 0, Colour(), "abc", 640, 480);
    EXPECT_EQ(tv::detail::font_atlas_of(f), nullptr);
    EXPECT_TRUE(renderer->textures.empty());
    EXPECT_TRUE(renderer->take_submissions().empty());
    EXPECT_EQ(tv::last_error(), "before");

    renderer->fail.clear();
    tv::draw_text_atlas(f, 0, 0, Colour(), "abc", 640, 480);
    EXPECT_NE(atlas_texture(f), 0u);
    tv::draw_text_atlas(nullptr, 0, 0, Colour(), "abc", 640, 480);
    tv::draw_text_atlas(f, 0, 0, Colour(), "", 640, 480);
    EXPECT_EQ(renderer->take_submissions().size(), 1u);
}

TEST_F(TextDrawing, PanelBoxesTheTextInItsOwnColour) {
    TTF_Font* f = mono();
    tv::TextPanelStyle panel;
    panel.enabled = true;
    tv::set_text_panel_style(panel);
    EXPECT_TRUE(tv::text_panel_style().enabled);
    tv::gprintf(10, 20, f, Colour(255, 0, 0), "Lives %d", 3);
    const std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 2u);
    const Submission& box = subs[0];
    EXPECT_EQ(box.type, PrimitiveType::TriangleFan);
    EXPECT_EQ(box.texture, 0u);
    const float w = 7 * 7 + 10, h = TTF_FontHeight(f) + 2;
    const float corners[4][2] = {{5, 19}, {5 + w, 19}, {5 + w, 19 + h}, {5, 19 + h}};
    ASSERT_EQ(box.vertices.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(box.vertices[i].x, corners[i][0]);
        EXPECT_FLOAT_EQ(box.vertices[i].y, corners[i][1]);
        expect_colour(box.vertices[i], Colour(38, 34, 58, 210));
    }
    EXPECT_EQ(subs[1].texture, atlas_texture(f));
    expect_colour(subs[1].vertices[0], Colour(255, 240, 170, 255));

    // gl_printf with an opaque background ignores the panel: its own box, the caller's colour.
    tv::gl_printf(f, 100, 200, Colour(0, 255, 0), Colour(0, 0, 0, 255), 640, 480, "ab");
    std::vector<Submission> gl = renderer->take_submissions();
    ASSERT_EQ(gl.size(), 2u);
    EXPECT_FLOAT_EQ(gl[0].vertices[0].x, 100.0f);
    EXPECT_FLOAT_EQ(gl[0].vertices[2].x, 114.0f);
    EXPECT_FLOAT_EQ(gl[0].vertices[2].y, 200.0f + TTF_FontHeight(f));
    expect_colour(gl[1].vertices[0], Colour(0, 255, 0));
    // With a clear background it is the panel form again.
    tv::gl_printf(f, 100, 200, Colour(0, 255, 0), Colour(0, 0, 0, 0), 640, 480, "ab");
    gl = renderer->take_submissions();
    ASSERT_EQ(gl.size(), 2u);
    EXPECT_FLOAT_EQ(gl[0].vertices[0].x, 95.0f);
    expect_colour(gl[1].vertices[0], Colour(255, 240, 170, 255));
}

TEST_F(TextDrawing, PrintCallsAndTheirEmptyCases) {
    TTF_Font* f = mono();
    ASSERT_NE(tv::get_default_monospace_font(), nullptr);
    struct Case {
        const char* name;
        void (*draw)(TTF_Font*);
        size_t submissions;
    };
    const Case cases[] = {
        {"gprintf formats", [](TTF_Font* f) { tv::gprintf(0, 0, f, Colour(), "%s-%03d", "x", 7); },
         1},
        {"gprintf with a null format", [](TTF_Font* f) { tv::gprintf(0, 0, f, Colour(), nullptr); },
         0},
        {"gprintf on the default font", [](TTF_Font*) { tv::gprintf(0, 0, Colour(), "%d", 1); }, 1},
        {"textprintf with an empty result",
         [](TTF_Font* f) { tv::textprintf(f, 0, 0, Colour(), "%s", ""); }, 0},
        {"textprintf with a null font",
         [](TTF_Font*) { tv::textprintf(nullptr, 0, 0, Colour(), "x"); }, 0},
        {"textprintf cut at a NUL", [](TTF_Font* f) { tv::textprintf(f, 0, 0, Colour(), "%c", 0); },
         0},
        {"textout", [](TTF_Font* f) { tv::textout(f, 0, 0, Colour(), "x"); }, 1},
        {"textout of nothing", [](TTF_Font* f) { tv::textout(f, 0, 0, Colour(), ""); }, 0},
        {"gl_printf with a null font",
         [](TTF_Font*) { tv::gl_printf(nullptr, 0, 0, Colour(), Colour(), 640, 480, "x"); }, 0},
        {"gprintf_center with a null format",
         [](TTF_Font* f) { tv::gprintf_center(0, f, Colour(), nullptr); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.draw(f);
        EXPECT_EQ(renderer->take_submissions().size(), c.submissions);
    }

    // A long result has no fixed limit, and the sizing pass leaves the arguments intact.
    const std::string long_text(5000, 'x');
    tv::gprintf(0, 0, f, Colour(), "%s|%s", long_text.c_str(), "end");
    const std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].vertices.size(), (5000u + 4u) * 6u);
}

TEST_F(TextDrawing, CentredTextAndTheRendererLabel) {
    TTF_Font* f = mono();
    tv::gprintf_center(100, f, Colour(), "%s", "Ready");  // 35 pixels wide
    std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_FLOAT_EQ(subs[0].vertices[0].x, (640 - 35) / 2 + std::min(glyph(f, 'R').minx, 0));
    EXPECT_FLOAT_EQ(subs[0].vertices[0].y, 100.0f);

    TTF_Font* def = tv::get_default_monospace_font();
    ASSERT_NE(def, nullptr);
    tv::draw_renderer_label();
    subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 1u);
    const std::string label = "Renderer = " + tv::graphics_backend_name();
    const int x = 640 - tv::text_length(def, label) - 6;
    const int y = 480 - TTF_FontHeight(def) - 6;
    EXPECT_FLOAT_EQ(subs[0].vertices[0].x, x + std::min(glyph(def, 'R').minx, 0));
    EXPECT_FLOAT_EQ(subs[0].vertices[0].y, static_cast<float>(y));
    expect_colour(subs[0].vertices[0], Colour(200, 200, 200));
    // Two spaces in the label carry no image.
    EXPECT_EQ(subs[0].vertices.size(), (label.size() - 2) * 6);

    tv::display_shutdown();
    tv::gprintf_center(100, f, Colour(), "x");
    tv::draw_renderer_label();
}

TEST_F(TextDrawing, TextCacheBuildsOncePerTextFontAndColour) {
    TTF_Font* f = mono();
    TTF_Font* other = open(mono_path, 14);
    tv::TextCache* cache = tv::create_text_cache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->colour, Colour(0, 0, 0, 255));
    struct Step {
        const char* name;
        TTF_Font* font;
        const char* text;
        Colour colour;
        int creates, destroys;
    };
    const Step steps[] = {
        {"first draw builds", f, "Hi", Colour(1, 2, 3), 1, 0},
        {"same again hits", f, "Hi", Colour(1, 2, 3), 0, 0},
        {"one colour byte differs", f, "Hi", Colour(1, 2, 3, 254), 1, 1},
        {"text differs", f, "Ho", Colour(1, 2, 3, 254), 1, 1},
        {"font differs", other, "Ho", Colour(1, 2, 3, 254), 1, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        renderer->calls.clear();
        tv::textout_cached(cache, s.font, 5, 6, s.colour, s.text);
        EXPECT_EQ(calls("create_texture"), s.creates);
        EXPECT_EQ(calls("destroy_texture"), s.destroys);
        const std::vector<Submission> subs = renderer->take_submissions();
        ASSERT_EQ(subs.size(), 1u);
        EXPECT_EQ(subs[0].texture, cache->texture.texture);
        EXPECT_EQ(subs[0].type, PrimitiveType::TriangleFan);
        EXPECT_FALSE(subs[0].premultiplied);
    }
    EXPECT_EQ(renderer->textures.size(), 1u);
    tv::destroy_text_cache(cache);
    EXPECT_TRUE(renderer->textures.empty());
    tv::destroy_text_cache(nullptr);

    // No cache: drawn straight through the atlas.
    tv::textout_cached(nullptr, f, 0, 0, Colour(), "Hi");
    const std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].texture, atlas_texture(f));
}

// After a shut-down and a new display, ids from the old one may name new textures: they are
// neither drawn with nor destroyed.
TEST_F(TextDrawing, DisplayShutDownForgetsOldTextureIds) {
    TTF_Font* f = mono();
    tv::TextCache* cache = tv::create_text_cache();
    tv::draw_text_atlas(f, 0, 0, Colour(), "abc", 640, 480);
    tv::textout_cached(cache, f, 0, 0, Colour(), "cached");
    const uint32_t old_atlas = atlas_texture(f);
    const uint32_t old_cache = cache->texture.texture;
    ASSERT_NE(old_atlas, 0u);
    ASSERT_NE(old_cache, 0u);

    open_display();
    // The new renderer counts its ids afresh: make the old numbers someone else's.
    uint32_t id = 0;
    std::vector<uint32_t> others;
    tv::detail::TextureDesc desc;
    desc.width = desc.height = 4;
    while (id < std::max(old_atlas, old_cache)) {
        ASSERT_TRUE(renderer->create_texture(desc, id));
        others.push_back(id);
    }
    renderer->calls.clear();
    tv::draw_text_atlas(f, 0, 0, Colour(), "abc", 640, 480);
    tv::textout_cached(cache, f, 0, 0, Colour(), "cached");
    const std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 2u);
    for (const Submission& s : subs)
        EXPECT_EQ(std::count(others.begin(), others.end(), s.texture), 0) << s.texture;
    EXPECT_EQ(calls("destroy_texture"), 0);
    EXPECT_EQ(calls("create_texture"), 2);

    const uint32_t new_atlas = atlas_texture(f);
    tv::destroy_text_cache(cache);
    tv::close_font(f);
    fonts.clear();
    EXPECT_EQ(renderer->textures.count(new_atlas), 0u);
    for (uint32_t other : others) EXPECT_EQ(renderer->textures.count(other), 1u) << other;

    // A cache and a font from a closed display are released without touching the renderer.
    TTF_Font* g = open(mono_path, 12);
    cache = tv::create_text_cache();
    tv::draw_text_atlas(g, 0, 0, Colour(), "abc", 640, 480);
    tv::textout_cached(cache, g, 0, 0, Colour(), "cached");
    open_display();
    while (renderer->textures.size() < 4) ASSERT_TRUE(renderer->create_texture(desc, id));
    renderer->calls.clear();
    tv::destroy_text_cache(cache);
    tv::close_font(g);
    fonts.clear();
    EXPECT_EQ(calls("destroy_texture"), 0);
    EXPECT_EQ(renderer->textures.size(), 4u);
}

TEST_F(TextDrawing, BlockShadowAndOutlineDrawsPerLine) {
    TTF_Font* f = mono();
    struct Case {
        const char* name;
        bool shadow;
        bool outline;
        int outline_width;
        const char* text;
        size_t submissions;
    };
    const Case cases[] = {
        {"plain line", false, false, 1, "ab", 1},
        {"shadow", true, false, 1, "ab", 2},
        {"outline 1", false, true, 1, "ab", 9},
        {"outline 0 counts as 1", false, true, 0, "ab", 9},
        {"outline -3 counts as 1", false, true, -3, "ab", 9},
        {"outline 2", false, true, 2, "ab", 25},
        {"shadow and outline on two lines", true, true, 1, "ab\ncd", 20},
        {"empty line draws nothing", false, false, 1, "a\n\nb", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::TextStyle style;
        style.shadow = c.shadow;
        style.shadow_colour = Colour(1, 1, 1);
        style.shadow_x = 3;
        style.shadow_y = 4;
        style.outline = c.outline;
        style.outline_colour = Colour(9, 9, 9);
        style.outline_width = c.outline_width;
        tv::draw_text_block(f, 100, 50, Colour(200, 0, 0), c.text, style);
        const std::vector<Submission> subs = renderer->take_submissions();
        ASSERT_EQ(subs.size(), c.submissions);
        // The text itself comes last, above its shadow and outline.
        expect_colour(subs.back().vertices[0], Colour(200, 0, 0));
        if (c.shadow) {
            // The first line's shadow comes first, offset from the line's own text.
            const Submission& text = subs[c.submissions / 2 - (c.outline ? 1 : 0)];
            const Submission& text_line = c.outline ? text : subs.back();
            expect_colour(subs[0].vertices[0], Colour(1, 1, 1));
            EXPECT_FLOAT_EQ(subs[0].vertices[0].x - text_line.vertices[0].x, 3.0f);
            EXPECT_FLOAT_EQ(subs[0].vertices[0].y - text_line.vertices[0].y, 4.0f);
        }
    }

    // Outline offsets: rows from -t to t, each row from -t to t, the centre left out.
    tv::TextStyle outline;
    outline.outline = true;
    tv::draw_text_block(f, 100, 50, Colour(), "a", outline);
    const std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 9u);
    const float x = subs[8].vertices[0].x, y = subs[8].vertices[0].y;
    const int offsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                               {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(subs[i].vertices[0].x - x, offsets[i][0]);
        EXPECT_FLOAT_EQ(subs[i].vertices[0].y - y, offsets[i][1]);
    }
}

TEST_F(TextDrawing, BlockAlignsLinesAndSpacesThem) {
    TTF_Font* f = mono();
    tv::draw_text_atlas(f, 0, 0, Colour(), "a", 640, 480);
    renderer->take_submissions();
    const float left = 20.0f + std::min(glyph(f, 'a').minx, 0);
    struct Case {
        const char* name;
        int align;
        int wrap_width;
        float offset;  // of a 49-pixel line ("abcdefg")
    };
    const Case cases[] = {
        {"left", 0, 100, 0},
        {"centre truncates", 1, 100, 25},
        {"right", 2, 100, 51},
        {"unknown counts as left", 7, 100, 0},
        {"centre in the widest line's width", 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::TextStyle style;
        style.align = c.align;
        style.wrap_width = c.wrap_width;
        tv::draw_text_block(f, 20, 30, Colour(), "abcdefg", style);
        const std::vector<Submission> subs = renderer->take_submissions();
        ASSERT_EQ(subs.size(), 1u);
        EXPECT_FLOAT_EQ(subs[0].vertices[0].x, left + c.offset);
    }

    // Line tops step by the font height plus the spacing, empty lines included; the panel
    // boxes the whole block.
    tv::TextPanelStyle panel;
    panel.enabled = true;
    tv::set_text_panel_style(panel);
    tv::TextStyle style;
    style.line_spacing = 3;
    style.align = 1;
    tv::draw_text_block(f, 20, 30, Colour(255, 0, 0), "abcd\n\nab", style);
    const std::vector<Submission> subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 3u);
    const int h = TTF_FontHeight(f);
    EXPECT_FLOAT_EQ(subs[0].vertices[0].x, 15.0f);
    EXPECT_FLOAT_EQ(subs[0].vertices[0].y, 29.0f);
    EXPECT_FLOAT_EQ(subs[0].vertices[2].x, 20.0f + 28 + 5);
    EXPECT_FLOAT_EQ(subs[0].vertices[2].y, 30.0f + 3 * h + 2 * 3 + 1);
    EXPECT_FLOAT_EQ(subs[2].vertices[0].y, 30.0f + 2 * (h + 3));
    EXPECT_FLOAT_EQ(subs[2].vertices[0].x, 20.0f + 7 + std::min(glyph(f, 'a').minx, 0));
    expect_colour(subs[2].vertices[0], Colour(255, 240, 170));
}

}  // namespace
