// font_atlas_test.cpp: UTF-8 decoding and the glyph atlas's packing, growth and limits, without
// a display (the atlas routine takes the renderer only for its maximum texture size).
#include "core/error.h"
#include "core/font.h"
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const sans_path = "assets/fonts/DejaVuSans.ttf";

TEST(DecodeUtf8, TableOfSequences) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint32_t> code_points;
        std::vector<size_t> positions;  // after each call
    };
    const Case cases[] = {
        {"ascii", "Az", {'A', 'z'}, {1, 2}},
        {"two, three and four bytes",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         {0xE9, 0x20AC, 0x1F600},
         {2, 5, 9}},
        {"stray continuation byte",
         "\x80"
         "a",
         {0xFFFD, 'a'},
         {1, 2}},
        {"lead byte 0xF8 and above", "\xF8\xFF", {0xFFFD, 0xFFFD}, {1, 2}},
        {"cut short at the end", "\xE2\x82", {0xFFFD}, {2}},
        {"bad continuation is decoded next",
         "\xC3"
         "A",
         {0xFFFD, 'A'},
         {1, 2}},
        {"overlong form passes", "\xC0\xAF", {0x2F}, {2}},
        {"above U+10FFFF passes", "\xF7\xBF\xBF\xBF", {0x1FFFFF}, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> got;
        std::vector<size_t> positions;
        for (size_t pos = 0; pos < c.text.size();) {
            got.push_back(tv::decode_utf8(c.text, pos));
            positions.push_back(pos);
        }
        EXPECT_EQ(got, c.code_points);
        EXPECT_EQ(positions, c.positions);
    }
}

class LimitedRenderer : public tv::test::RecordingRenderer {
public:
    explicit LimitedRenderer(int limit) : limit(limit) {}
    int max_texture_size() const override { return limit; }
    int limit;
};

// A fresh atlas as the first draw makes it, filled with the printable ASCII glyphs.
class AtlasPacking : public ::testing::Test {
protected:
    void open(int point_size) {
        font = tv::open_font(sans_path, point_size);
        ASSERT_NE(font, nullptr) << tv::last_error();
        atlas.font = font;
        atlas.pixels.assign(static_cast<size_t>(atlas.width) * atlas.height * 4, 0);
    }
    void preload(tv::detail::Renderer* renderer) {
        for (uint32_t c = 32; c <= 126; ++c) tv::font_atlas_glyph(atlas, renderer, c);
    }
    void TearDown() override { tv::close_font(font); }
    int invalid_glyphs() const {
        int n = 0;
        for (const auto& [c, g] : atlas.glyphs) n += !g.valid;
        return n;
    }
    TTF_Font* font = nullptr;
    tv::FontAtlas atlas;
};

TEST_F(AtlasPacking, ShelvesKeepGlyphsApartAndInside) {
    open(12);
    preload(nullptr);
    ASSERT_EQ(atlas.glyphs.size(), 95u);
    EXPECT_EQ(atlas.width, 512);
    EXPECT_EQ(atlas.height, 256);
    EXPECT_TRUE(atlas.dirty);
    EXPECT_FALSE(atlas.resized);
    const tv::GlyphInfo& space = atlas.glyphs.at(' ');
    EXPECT_TRUE(space.valid);
    EXPECT_EQ(space.width, 0);
    EXPECT_GT(space.advance, 0);
    const tv::GlyphInfo& first = atlas.glyphs.at('!');
    EXPECT_EQ(first.atlas_x, 1);
    EXPECT_EQ(first.atlas_y, 1);

    // Every pixel belongs to at most one glyph, glyphs keep an empty column and row between
    // them, and nothing is drawn outside a glyph's rectangle.
    std::vector<int> owner(static_cast<size_t>(atlas.width) * atlas.height, 0);
    for (const auto& [c, g] : atlas.glyphs) {
        SCOPED_TRACE(static_cast<char>(c));
        EXPECT_TRUE(g.valid);
        if (c == ' ') continue;
        ASSERT_GT(g.width, 0);
        ASSERT_GE(g.atlas_x, 1);
        ASSERT_GE(g.atlas_y, 1);
        ASSERT_LT(g.atlas_x + g.width, atlas.width);
        ASSERT_LT(g.atlas_y + g.height, atlas.height);
        for (int y = g.atlas_y; y < g.atlas_y + g.height; ++y)
            for (int x = g.atlas_x; x < g.atlas_x + g.width; ++x) {
                int& o = owner[static_cast<size_t>(y) * atlas.width + x];
                EXPECT_EQ(o, 0) << "overlap at " << x << "," << y;
                o = static_cast<int>(c);
            }
    }
    for (size_t i = 0; i < owner.size(); ++i) {
        const uint8_t* p = &atlas.pixels[i * 4];
        if (owner[i] == 0) {
            ASSERT_EQ(p[3], 0) << "stray pixel " << i;
        } else if (p[3] != 0) {
            ASSERT_EQ(p[0] + p[1] + p[2], 3 * 255) << "coverage is white";
        }
    }
    // Separation: no glyph touches the pixel right of or below another.
    for (const auto& [c, g] : atlas.glyphs) {
        if (g.width == 0) continue;
        for (int y = g.atlas_y; y < g.atlas_y + g.height; ++y)
            EXPECT_EQ(owner[static_cast<size_t>(y) * atlas.width + g.atlas_x + g.width], 0);
        for (int x = g.atlas_x; x < g.atlas_x + g.width; ++x)
            EXPECT_EQ(owner[static_cast<size_t>(g.atlas_y + g.height) * atlas.width + x], 0);
    }
}

TEST_F(AtlasPacking, MissingGlyphDrawsQuestionMarkUnderItsOwnCodePoint) {
    open(12);
    const uint32_t absent = 0x10FFFD;  // private use, plane 16
    ASSERT_EQ(TTF_GlyphIsProvided32(font, absent), 0);
    const tv::GlyphInfo question = tv::font_atlas_glyph(atlas, nullptr, '?');
    const size_t before = atlas.glyphs.size();
    const tv::GlyphInfo& missing = tv::font_atlas_glyph(atlas, nullptr, absent);
    EXPECT_EQ(atlas.glyphs.size(), before + 1);
    ASSERT_EQ(atlas.glyphs.count(absent), 1u);
    EXPECT_TRUE(missing.valid);
    EXPECT_EQ(missing.advance, question.advance);
    EXPECT_EQ(missing.width, question.width);
    EXPECT_NE(missing.atlas_x, question.atlas_x);
    // Looked up once: the same record comes back.
    EXPECT_EQ(&tv::font_atlas_glyph(atlas, nullptr, absent), &missing);
}

TEST_F(AtlasPacking, GrowsByDoublingUpToTheTextureLimit) {
    struct Case {
        const char* name;
        int point_size;
        int limit;  // 0: the base default
        int height;
        bool some_invalid;
    };
    const Case cases[] = {
        {"small font stays at 256", 12, 0, 256, false},
        {"larger font grows once", 48, 512, 512, false},
        {"limit 512 grows once, then glyphs go invalid", 64, 512, 512, true},
        {"base default lets it grow on", 64, 0, 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        atlas = tv::FontAtlas{};
        open(c.point_size);
        LimitedRenderer limited(c.limit);
        tv::test::RecordingRenderer plain;
        preload(c.limit ? static_cast<tv::detail::Renderer*>(&limited) : &plain);
        EXPECT_EQ(atlas.height, c.height);
        EXPECT_EQ(atlas.width, 512);
        EXPECT_EQ(atlas.resized, c.height > 256);
        EXPECT_EQ(atlas.pixels.size(), static_cast<size_t>(512) * c.height * 4);
        EXPECT_EQ(invalid_glyphs() > 0, c.some_invalid);
        for (const auto& [code, g] : atlas.glyphs)
            if (g.valid && g.width > 0) {
                ASSERT_LT(g.atlas_y + g.height, atlas.height);
            }
        tv::close_font(font);
        font = nullptr;
    }
}

TEST_F(AtlasPacking, GlyphWiderThanAShelfIsLeftOutOfTheAtlas) {
    open(520);
    ASSERT_EQ(tv::text_length(font, "i") < 500, true);
    const tv::GlyphInfo& wide = tv::font_atlas_glyph(atlas, nullptr, 'W');
    EXPECT_TRUE(wide.valid);
    EXPECT_TRUE(wide.one_off);
    EXPECT_EQ(wide.width, 0);
    EXPECT_EQ(atlas.pen_x, 1);
    EXPECT_EQ(atlas.pen_y, 1);
    EXPECT_FALSE(atlas.dirty);
    const tv::GlyphInfo& narrow = tv::font_atlas_glyph(atlas, nullptr, 'i');
    EXPECT_FALSE(narrow.one_off);
    EXPECT_GT(narrow.width, 0);
    EXPECT_EQ(narrow.atlas_x, 1);
}

}  // namespace
