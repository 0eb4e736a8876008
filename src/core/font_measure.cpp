// font_measure.cpp: measuring text, wrapping it to a width and drawing multi-line blocks.
#include "core/font.h"

#include "core/display.h"
#include "core/font_internal.h"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace tv {
namespace {
// A measurement that fails counts as fitting.
bool exceeds(TTF_Font* font, const std::string& text, int max_width) {
    // Text exactly max_width wide still fits.
    int w = 0;
    return detail::measure_text(font, text, w) && w > max_width;
}

// Reads the length from the lead byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. ASCII and stray
// continuation bytes give 1, so malformed text still moves forward.
size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Cuts a token too wide for an empty line between whole UTF-8 characters; every piece holds at
// least one character. Returns the last piece, which stays open as the current line.
std::string split_token(TTF_Font* font, const std::string& token, int max_width,
                        std::vector<std::string>& lines) {
    std::string piece;
    for (size_t i = 0; i < token.size();) {
        // The limit covers a sequence cut short at the end: a lone 0xE2 as the last byte is taken
        // as one byte.
        const size_t n =
            std::min(utf8_length(static_cast<unsigned char>(token[i])), token.size() - i);
        const std::string ch = token.substr(i, n);
        i += n;
        // An empty piece takes its character even when that alone is too wide, or the loop would
        // emit empty lines. With characters 10 wide and a limit of 25, "abcde" pushes "ab" and
        // "cd" and returns "e".
        if (piece.empty() || !exceeds(font, piece + ch, max_width)) {
            piece += ch;
        } else {
            lines.push_back(piece);
            piece = ch;
        }
    }
    return piece;
}

// Fills each line with as many words as fit. It takes one segment without line feeds and adds at
// least one line, so blank lines in the text survive.
void wrap_segment(TTF_Font* font, std::string segment, int max_width,
                  std::vector<std::string>& lines) {
    if (!segment.empty() && segment.back() == '\r') segment.pop_back();
    // A width of 0 or less turns wrapping off, and the segment then keeps its trailing spaces.
    if (max_width <= 0 || segment.empty()) {
        lines.push_back(segment);
        return;
    }
    std::string line;
    for (size_t p = 0; p < segment.size();) {
        // A token is a word with the spaces after it: "ab  cd" gives "ab  " and then "cd". Leading
        // spaces form a token whose word is empty.
        const size_t space = segment.find(' ', p);
        const size_t word_end = space == std::string::npos ? segment.size() : space;
        size_t token_end = word_end;
        while (token_end < segment.size() && segment[token_end] == ' ') ++token_end;
        const std::string word = segment.substr(p, word_end - p);
        const std::string token = segment.substr(p, token_end - p);
        p = token_end;

        // A full line goes out as it stands, trailing spaces and all.
        if (!line.empty() && exceeds(font, line + word, max_width)) {
            lines.push_back(line);
            line.clear();
        }
        // The word is measured without its spaces, so trailing spaces alone never push it to a new
        // line. The piece split_token returns stays open, and the next word may join it.
        if (line.empty() && exceeds(font, word, max_width))
            line = split_token(font, token, max_width, lines);
        else
            line += token;
    }
    // Only the last line is trimmed; one made of spaces alone becomes empty.
    const size_t end = line.find_last_not_of(' ');
    line.erase(end == std::string::npos ? 0 : end + 1);
    lines.push_back(line);
}

int block_width(TTF_Font* font, const std::vector<std::string>& unwrapped, const TextStyle& style) {
    // A wrap width is the block's width even when every line is shorter, so alignment works
    // against the full column.
    if (style.wrap_width >= 1) return style.wrap_width;
    int widest = 0;
    for (const std::string& line : unwrapped) {
        int w = 0;
        detail::measure_text(font, line, w);
        widest = std::max(widest, w);
    }
    return widest;
}

int block_height(TTF_Font* font, size_t line_count, int line_spacing) {
    // Spacing counts only between lines: 3 lines of height 20 with spacing 4 make 68, and no lines
    // make 0. The sum is done in long long and clamped, so a huge block cannot overflow int.
    const long long n = static_cast<long long>(line_count);
    const long long h = n * TTF_FontHeight(font) + std::max(n - 1, 0LL) * line_spacing;
    return static_cast<int>(std::clamp<long long>(h, INT_MIN, INT_MAX));
}

void draw_block(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text,
                const TextStyle& style) {
    const std::vector<std::string> lines = wrap_text(font, text, style.wrap_width);
    const int width = text_block_width(font, text, style);
    const int line_height = TTF_FontHeight(font);
    const int tw = screen_width(), th = screen_height();

    Colour text_colour = colour;
    const TextPanelStyle panel = text_panel_style();
    if (panel.enabled) {
        const int box_h =
            block_height(font, lines.size(), style.line_spacing) + 2 * panel.padding_y;
        const int box_w = width + 2 * panel.padding_x;
        if (box_w > 0 && box_h > 0)
            fill_rect(x - panel.padding_x, y - panel.padding_y, box_w, box_h, tw, th,
                      panel.background);
        text_colour = panel.text_colour;
    }

    // The outline is made of shifted copies of the line: thickness 1 draws 8 of them and thickness
    // 2 draws 24, so the cost grows with the square.
    const int t = std::max(style.outline_width, 1);
    int top = y;
    // Within a line the order is shadow, outline, text, so each covers the one before.
    for (const std::string& line : lines) {
        if (!line.empty()) {
            int line_w = 0;
            detail::measure_text(font, line, line_w);
            int lx = x;
            // In a block 200 wide, a line of 80 moves right by 60 when centred and by 120 when
            // right-aligned. Other align values leave it at x.
            if (style.align == 1) lx = x + (width - line_w) / 2;
            if (style.align == 2) lx = x + width - line_w;
            if (style.shadow)
                draw_text_atlas(font, lx + style.shadow_x, top + style.shadow_y,
                                style.shadow_colour, line, tw, th);
            if (style.outline) {
                for (int dy = -t; dy <= t; ++dy)
                    for (int dx = -t; dx <= t; ++dx)
                        if (dx != 0 || dy != 0)
                            draw_text_atlas(font, lx + dx, top + dy, style.outline_colour, line, tw,
                                            th);
            }
            draw_text_atlas(font, lx, top, text_colour, line, tw, th);
        }
        // Outside the test for empty lines, so a blank line still takes up its height.
        top += line_height + style.line_spacing;
    }
}
}  // namespace

int text_length(TTF_Font* font, const std::string& text) {
    int w = 0;
    detail::measure_text(font, text, w);
    return w;
}

int text_height(TTF_Font* font) { return font ? TTF_FontHeight(font) : 0; }

// Empty text gives one empty line, and "a\n\nb" gives three lines. No lines at all means a null
// font or a failed allocation.
std::vector<std::string> wrap_text(TTF_Font* font, const std::string& text, int max_width) {
    std::vector<std::string> lines;
    if (!font) return lines;
    try {
        for (size_t start = 0;;) {
            const size_t lf = text.find('\n', start);
            wrap_segment(font, text.substr(start, lf == std::string::npos ? lf : lf - start),
                         max_width, lines);
            if (lf == std::string::npos) break;
            start = lf + 1;
        }
    } catch (const std::bad_alloc&) {
        // Drops the lines gathered so far, so a caller never takes part of the text for the whole.
        lines.clear();
    } catch (const std::length_error&) {
        lines.clear();
    }
    return lines;
}

int text_block_width(TTF_Font* font, const std::string& text, const TextStyle& style) {
    if (style.wrap_width >= 1) return style.wrap_width;
    // Width 0 splits at line feeds only, which is what block_width needs to find the widest line.
    return block_width(font, wrap_text(font, text, 0), style);
}

int text_block_height(TTF_Font* font, const std::string& text, const TextStyle& style) {
    if (!font) return 0;
    return block_height(font, wrap_text(font, text, style.wrap_width).size(), style.line_spacing);
}

void draw_text_block(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text,
                     const TextStyle& style) {
    if (!font || text.empty()) return;
    // Running out of memory ends the drawing quietly, and what was already drawn stays.
    try {
        draw_block(font, x, y, colour, text, style);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

}  // namespace tv
