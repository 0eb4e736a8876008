// gl_state_snapshot.cpp: reads the OpenGL state items a backend operation must keep.
#include "support/gl_state_snapshot.h"

#include <GL/glew.h>

#include <sstream>

namespace tv::test {
namespace {

// Turns OpenGL state into named text items, so that two captures can be compared as strings.
// Recorder's methods hand their values to the private add, which formats them and appends a pair
// to the snapshot that Recorder refers to. capture_gl_state calls them in one fixed sequence, and
// gl_state_differences then pairs the items of two snapshots by position. The capture needs a
// current OpenGL context, and it switches texture units while it runs before restoring the active
// one.
class Recorder {
public:
    explicit Recorder(GLStateSnapshot& s) : snapshot(s) {}

    void ints(const char* name, GLenum query, int count = 1) {
        // glGetIntegerv writes as many values as the query defines, whatever count says, so the
        // array has room for four, as the viewport needs. count only limits how many are recorded.
        GLint values[4] = {0, 0, 0, 0};
        glGetIntegerv(query, values);
        add(name, values, count);
    }
    void floats(const char* name, GLenum query, int count = 1) {
        GLfloat values[4] = {0, 0, 0, 0};
        glGetFloatv(query, values);
        add(name, values, count);
    }
    void booleans(const char* name, GLenum query, int count = 1) {
        GLboolean values[4] = {0, 0, 0, 0};
        glGetBooleanv(query, values);
        // GLboolean is a byte type that a stream would print as a raw character; widening to int
        // makes add write 0 or 1.
        int as_int[4] = {values[0], values[1], values[2], values[3]};
        add(name, as_int, count);
    }
    void enabled(const char* name, GLenum capability) {
        const int value = glIsEnabled(capability) ? 1 : 0;
        add(name, &value, 1);
    }
    void indexed(const char* name, GLenum query, GLuint index) {
        GLint value = 0;
        glGetIntegeri_v(query, index, &value);
        add((std::string(name) + "[" + std::to_string(index) + "]").c_str(), &value, 1);
    }
    void value(const std::string& name, int v) { add(name.c_str(), &v, 1); }

private:
    template <class T> void add(const char* name, const T* values, int count) {
        // Values are joined with commas, so a viewport reads "0, 0, 960, 720". Floats get the
        // stream's default six significant digits, and a smaller change leaves the text equal.
        std::ostringstream out;
        for (int i = 0; i < count; ++i) out << (i ? ", " : "") << values[i];
        snapshot.items.emplace_back(name, out.str());
    }
    GLStateSnapshot& snapshot;
};

}  // namespace

GLStateSnapshot capture_gl_state() {
    GLStateSnapshot snapshot;
    Recorder r(snapshot);
    r.ints("program", GL_CURRENT_PROGRAM);
    r.ints("vertex array", GL_VERTEX_ARRAY_BINDING);
    r.ints("array buffer", GL_ARRAY_BUFFER_BINDING);
    // This binding belongs to the bound vertex array object, so it can change along with the
    // vertex array item.
    r.ints("element array buffer", GL_ELEMENT_ARRAY_BUFFER_BINDING);
    r.ints("shader storage buffer", GL_SHADER_STORAGE_BUFFER_BINDING);
    r.ints("uniform buffer", GL_UNIFORM_BUFFER_BINDING);
    r.ints("copy read buffer", GL_COPY_READ_BUFFER_BINDING);
    r.ints("copy write buffer", GL_COPY_WRITE_BUFFER_BINDING);
    r.ints("pixel pack buffer", GL_PIXEL_PACK_BUFFER_BINDING);
    r.ints("pixel unpack buffer", GL_PIXEL_UNPACK_BUFFER_BINDING);
    for (GLuint i = 0; i < 4; ++i)
        r.indexed("storage binding", GL_SHADER_STORAGE_BUFFER_BINDING, i);

    // Read before the loop below, which changes the active unit. It is recorded as an index:
    // GL_TEXTURE3 gives 3.
    GLint active = GL_TEXTURE0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    r.value("active texture unit", active - GL_TEXTURE0);
    for (int unit = 0; unit < 5; ++unit) {
        // The texture binding queries answer for the active unit only, so each unit has to be made
        // active first.
        glActiveTexture(GL_TEXTURE0 + unit);
        r.ints(("texture 2D on unit " + std::to_string(unit)).c_str(), GL_TEXTURE_BINDING_2D);
        r.ints(("texture 2D array on unit " + std::to_string(unit)).c_str(),
               GL_TEXTURE_BINDING_2D_ARRAY);
    }
    glActiveTexture(static_cast<GLenum>(active));

    r.enabled("blend", GL_BLEND);
    r.ints("blend source rgb", GL_BLEND_SRC_RGB);
    r.ints("blend destination rgb", GL_BLEND_DST_RGB);
    r.ints("blend source alpha", GL_BLEND_SRC_ALPHA);
    r.ints("blend destination alpha", GL_BLEND_DST_ALPHA);
    r.ints("blend equation", GL_BLEND_EQUATION_RGB);
    r.enabled("depth test", GL_DEPTH_TEST);
    r.booleans("depth mask", GL_DEPTH_WRITEMASK);
    r.ints("depth function", GL_DEPTH_FUNC);
    r.enabled("cull face", GL_CULL_FACE);
    r.ints("cull face mode", GL_CULL_FACE_MODE);
    r.ints("front face", GL_FRONT_FACE);
    r.ints("polygon mode", GL_POLYGON_MODE, 2);
    r.enabled("scissor test", GL_SCISSOR_TEST);
    r.ints("scissor box", GL_SCISSOR_BOX, 4);
    r.floats("clear colour", GL_COLOR_CLEAR_VALUE, 4);
    r.floats("clear depth", GL_DEPTH_CLEAR_VALUE);
    r.booleans("colour mask", GL_COLOR_WRITEMASK, 4);
    r.ints("viewport", GL_VIEWPORT, 4);
    r.ints("draw framebuffer", GL_DRAW_FRAMEBUFFER_BINDING);
    r.ints("read framebuffer", GL_READ_FRAMEBUFFER_BINDING);
    r.ints("renderbuffer", GL_RENDERBUFFER_BINDING);
    r.ints("unpack alignment", GL_UNPACK_ALIGNMENT);
    r.ints("unpack row length", GL_UNPACK_ROW_LENGTH);
    r.ints("unpack skip rows", GL_UNPACK_SKIP_ROWS);
    r.ints("unpack skip pixels", GL_UNPACK_SKIP_PIXELS);
    r.ints("unpack image height", GL_UNPACK_IMAGE_HEIGHT);
    r.ints("unpack skip images", GL_UNPACK_SKIP_IMAGES);
    r.ints("pack alignment", GL_PACK_ALIGNMENT);
    r.ints("pack row length", GL_PACK_ROW_LENGTH);
    r.ints("pack skip rows", GL_PACK_SKIP_ROWS);
    r.ints("pack skip pixels", GL_PACK_SKIP_PIXELS);
    // Read last, so it also catches an error raised by the queries above. glGetError clears the
    // flag it returns, so the capture consumes that error.
    r.value("pending error", static_cast<int>(glGetError()));
    return snapshot;
}

std::vector<std::string> gl_state_differences(const GLStateSnapshot& before,
                                              const GLStateSnapshot& after) {
    std::vector<std::string> out;
    // Names are not checked against each other: both snapshots must come from the same capture
    // sequence. Items past the end of the shorter one are not compared.
    for (size_t i = 0; i < before.items.size() && i < after.items.size(); ++i) {
        if (before.items[i].second != after.items[i].second) {
            out.push_back(before.items[i].first + ": " + before.items[i].second + " -> " +
                          after.items[i].second);
        }
    }
    return out;
}

}  // namespace tv::test
