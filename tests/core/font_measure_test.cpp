// font_measure_test.cpp: measuring, wrapping and the sizes of text blocks. DejaVu Sans Mono at
// 12 points advances every character by 7 pixels, so widths read as character counts.
#include "core/error.h"
#include "core/font.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fixture that opens the monospace font at 12 points for each test and closes it afterwards. The
// check that ten characters measure 70 pixels guards the 7 pixel advance from which the widths
// below are worked out; if it fails, the test body does not run.
class Measuring : public ::testing::Test {
protected:
    void SetUp() override {
        font = tv::open_font("assets/fonts/DejaVuSansMono.ttf", 12);
        ASSERT_NE(font, nullptr) << tv::last_error();
        ASSERT_EQ(tv::text_length(font, "abcdefghij"), 70);
    }
    void TearDown() override { tv::close_font(font); }
    // Null until SetUp succeeds. TearDown also runs after a failed SetUp, so close_font may be
    // handed null.
    TTF_Font* font = nullptr;
};

TEST_F(Measuring, LengthAndHeight) {
    // The space counts like a letter: 9 characters of 7 pixels make 63.
    EXPECT_EQ(tv::text_length(font, "Score 100"), 63);
    EXPECT_EQ(tv::text_length(font, ""), 0);
    EXPECT_EQ(tv::text_length(nullptr, "abc"), 0);
    EXPECT_EQ(tv::text_height(font), TTF_FontHeight(font));
    EXPECT_GT(tv::text_height(font), 0);
    EXPECT_EQ(tv::text_height(nullptr), 0);
}

TEST_F(Measuring, WrapTable) {
    struct Case {
        const char* name;
        std::string text;
        int width;  // pixels; 7 per character
        std::vector<std::string> lines;
    };
    // A space that ends a wrapped line is kept but not counted against the width: at 40 pixels "ab
    // cd" takes 35, its trailing space would reach 42, and the line is still "ab cd ". A width
    // below one character still puts one on each line, so splitting makes progress. The literals
    // are broken before "b" because a hex escape would otherwise take that letter as another
    // digit.
    const Case cases[] = {
        {"empty text is one empty line", "", 100, {""}},
        {"final line feed gives a last empty line", "ab\n", 100, {"ab", ""}},
        {"width 0 splits at line feeds only", "a  b \r\nc\r", 0, {"a  b ", "c"}},
        {"negative width as 0", "x y\nz", -5, {"x y", "z"}},
        {"line keeps its trailing space", "ab cd ef", 40, {"ab cd ", "ef"}},
        {"segment of spaces is one empty line", "    ", 50, {""}},
        {"leading spaces stay", "  ab", 100, {"  ab"}},
        {"last line loses trailing spaces", "ab   ", 100, {"ab"}},
        {"each segment wraps alone", "ab cd\nef", 21, {"ab ", "cd", "ef"}},
        {"wide word split between characters", "abcdefghij", 28, {"abcd", "efgh", "ij"}},
        {"split piece keeps the token's space", "abcdef gh", 28, {"abcd", "ef ", "gh"}},
        {"narrower than one character", "abc", 3, {"a", "b", "c"}},
        {"UTF-8 pieces are whole characters",
         "a\xC3\xA9\xE2\x82\xAC"
         "b",
         14,
         {"a\xC3\xA9", "\xE2\x82\xAC"
                       "b"}},
        {"four-byte characters",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         7,
         {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
        {"only spaces separate words", "a\tb-c d", 35, {"a\tb-c ", "d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tv::wrap_text(font, c.text, c.width), c.lines);
    }
    // Without a font there are no lines at all, unlike empty text, which gives one empty line.
    EXPECT_TRUE(tv::wrap_text(nullptr, "abc", 100).empty());
}

TEST_F(Measuring, BlockSizes) {
    const int h = TTF_FontHeight(font);
    tv::TextStyle style;
    style.line_spacing = 4;
    // Spacing goes between lines and not after the last, so three lines have two gaps.
    EXPECT_EQ(tv::text_block_height(font, "one\ntwo\nthree", style), 3 * h + 2 * 4);
    EXPECT_EQ(tv::text_block_height(font, "one", style), h);
    style.line_spacing = -2;
    EXPECT_EQ(tv::text_block_height(font, "a\nb", style), 2 * h - 2);
    style.wrap_width = 21;
    // 21 pixels hold three characters, so the text wraps to "ab ", "cd " and "ef": three lines
    // with two gaps of -2.
    EXPECT_EQ(tv::text_block_height(font, "ab cd ef", style), 3 * h - 2 * 2);
    EXPECT_EQ(tv::text_block_height(nullptr, "ab", style), 0);

    // The wrap width is the block's width, whatever the text; without one, the widest line.
    style.wrap_width = 200;
    EXPECT_EQ(tv::text_block_width(font, "ab", style), 200);
    style.wrap_width = 0;
    // The widest line is "abcd", 4 characters of 7 pixels.
    EXPECT_EQ(tv::text_block_width(font, "ab\nabcd\nabc", style), 28);
    EXPECT_EQ(tv::text_block_width(nullptr, "ab", style), 0);
}

}  // namespace
