#version 430
#extension GL_ARB_compute_shader : enable
layout(local_size_x = 8, local_size_y = 8) in;
layout(std430, binding = 0) buffer Counts { uint counts[]; };
layout(rgba8, binding = 2) uniform writeonly image2D target;
layout(rgba8) uniform readonly image2D source;
uniform vec4 tint[3];
/* uniform float hidden;
   layout(rgba8, binding = 9) uniform image2D never; */
#if 0
uniform mat4 skipped;
#else
uniform mat3 taken;
#endif
void main() { counts[0] += 1u; }
