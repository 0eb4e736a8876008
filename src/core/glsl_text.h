// glsl_text.h: reading a user's GLSL text the same way on every backend that rewrites it:
// comments, the conditionals that can be decided from the text and the macros a backend defines,
// the version, and compiler logs that name the user's file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tv::detail {

// One line with its comments removed, carrying the block-comment state from line to line.
struct GlslLine {
    std::string code;
    bool starts_in_comment = false;
    bool ends_in_comment = false;
};

class GlslCommentScanner {
public:
    GlslLine scan(const std::string& line);

private:
    bool in_block = false;
};

std::string glsl_trim(const std::string& s);

// The text split into lines, without their line ends (a "\r" before "\n" goes too).
std::vector<std::string> glsl_lines(const std::string& text);

// Conditional compilation as far as it can be known: the macros the backend's compiler defines
// (`predefined`, name to value) and those the text defines before the test. A condition that
// names anything else ("GL_" extension macros, function-like macros, other arithmetic) is not
// known here, and then every branch counts as active.
class GlslConditionals {
public:
    explicit GlslConditionals(std::map<std::string, std::string> predefined = {});
    // Updates the state from a comment-free line; true when the line is a directive.
    bool directive(const std::string& code);
    bool active() const { return frames.empty() || frames.back().active; }
    size_t depth() const { return frames.size(); }
    const std::string& name() const { return last_name; }

private:
    struct Frame {
        bool parent, active, decided;
    };
    // 0 false, 1 true, -1 not known here.
    int evaluate(const std::string& expression) const;
    std::vector<Frame> frames;
    std::string last_name;
    std::map<std::string, std::string> macros;
    std::map<std::string, bool> undefined;  // names the text has #undef'd
};

// The number of the text's "#version" line, or 110 (GLSL's default) without one.
int glsl_version(const std::string& text);

// Size and alignment of a plain GLSL type in a std140 uniform block (an array's elements are
// then 16 bytes apart); false for any other type. The backends that gather loose uniforms into
// a block of their own lay it out by this.
bool glsl_std140_layout(const std::string& type, uint32_t& size, uint32_t& alignment);

// A compiler log with the stage's source named `file` (or "<memory>" when empty) where the
// compiler named it `origin` ("0" for a string handed to glslang or the driver, or a path).
// With `lines` (for each line the compiler saw, the line of the user's text), line numbers are
// turned into the text's.
std::string name_glsl_log(const std::string& log, const std::string& origin,
                          const std::string& file, const std::vector<int>* lines = nullptr);

}  // namespace tv::detail
