// shader_texts.h: shader texts the GPU tests share.
#pragma once

namespace tv::test {

// The 2D vertex program a user writes first: the documented inputs and a loose projection,
// with no backend switches, so one text builds on every backend.
inline constexpr const char* portable_vertex_shader = R"(#version 430 core
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aTexCoord;
layout(location = 2) in vec4 aColour;
uniform mat4 uProjection;
out vec2 vTexCoord;
void main() {
    vTexCoord = aTexCoord;
    gl_Position = uProjection * vec4(aPosition, 0.0, 1.0);
}
)";

}  // namespace tv::test
