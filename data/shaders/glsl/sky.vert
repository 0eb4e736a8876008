// sky.vert: one triangle covering the target, from the vertex index alone, on the far plane so
// that a depth test of LEQUAL keeps whatever was drawn before the sky.
#version 430 core

out vec2 vNdc;

void main() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    vNdc = p;
    gl_Position = vec4(p, 1.0, 1.0);
}
