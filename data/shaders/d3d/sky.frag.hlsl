// sky.frag.hlsl: the sky of the environment along each pixel's view ray: the plain gradient
// with its sun glow or the single-scattering atmosphere (the same model as the library's CPU
// functions), then the sun disc and up to four cloud layers, farthest first.

// 0 right (w aspect * t), 1 up (w t), 2 forward (w atmospheric), 3 towards the sun (w
// intensity), 4 world up (w altitude), 5 zenith (w cos of the sun's radius), 6 horizon (w Mie
// g), 7 Rayleigh (w its scale height), 8 Mie, Mie height, planet radius, thickness, 9 sky
// parameters (x exposure in stops), 10 ground albedo, 11 sun colour, 12-27 cloud layers.
cbuffer SkyConstants : register(b0)
{
    float4 sky[28];
};

static const float PI = 3.14159265358979;
static const float MIE_EXTINCTION = 1.11;

// Set once per pixel in main; static, as a plain global would be a constant.
static float3 gUp;
static float3 gSun;
static float3 gRayleigh;
static float gRayleighHeight;
static float gMie;
static float gMieHeight;
static float gRadius;
static float gTop;

// Roots of the ray o + d t against the centred sphere of radius r; false when it misses.
bool sphere(float3 o, float3 d, float r, out float2 roots)
{
    float b = dot(o, d);
    float lo = length(o);
    // |o|^2 - r^2 as a product keeps the altitude in single precision.
    float c = (lo - r) * (lo + r);
    float disc = b * b - c;
    float s = sqrt(max(disc, 0.0));
    roots = float2(-b - s, -b + s);
    return disc >= 0.0;
}

bool planet_blocks(float3 o, float3 d)
{
    float2 t;
    bool hit = sphere(o, d, gRadius, t);
    return hit && t.x > 0.0 && t.y > 0.0;
}

void optical_depth(float3 o, float3 d, float len, out float dr, out float dm)
{
    dr = 0.0;
    dm = 0.0;
    float step_len = len / 6.0;
    for (int i = 0; i < 6; ++i) {
        float3 p = o + d * ((float(i) + 0.5) * step_len);
        float h = max(0.0, length(p) - gRadius);
        dr += exp(-h / gRayleighHeight) * step_len;
        dm += exp(-h / gMieHeight) * step_len;
    }
}

float3 extinction(float rayleigh_depth, float mie_depth)
{
    return exp(-(gRayleigh * rayleigh_depth + MIE_EXTINCTION * gMie * mie_depth));
}

// Sunlight reaching p after the air above it.
float3 sun_transmittance(float3 p)
{
    if (planet_blocks(p, gSun))
        return float3(0.0, 0.0, 0.0);
    float2 t;
    if (!sphere(p, gSun, gTop, t) || t.y <= 0.0)
        return float3(1.0, 1.0, 1.0);
    float dr, dm;
    optical_depth(p, gSun, t.y, dr, dm);
    return extinction(dr, dm);
}

float3 plain_sky(float3 d)
{
    float h = dot(d, gUp);
    float3 zenith = sky[5].rgb;
    float3 horizon = sky[6].rgb;
    float3 base;
    if (h >= 0.0) {
        float t = pow(min(1.0, h), 0.45);
        base = zenith * t + horizon * (1.0 - t);
    } else {
        float x = min(1.0, -4.0 * h);
        float s = x * x * (3.0 - 2.0 * x);
        base = horizon * (1.0 - s) + 0.55 * horizon * s;
    }
    float c = max(0.0, dot(d, gSun));
    float glow = 0.18 * pow(c, 48.0) + 0.4 * pow(c, 600.0);
    return base + sky[11].rgb * glow;
}

// Scattered light before the exposure curve; `ground` tells whether the ray ends on the planet.
float3 scattered_sky(float3 d)
{
    float3 o = gUp * (gRadius + sky[4].w);
    float2 top;
    if (!sphere(o, d, gTop, top))
        return float3(0.0, 0.0, 0.0);
    float t0 = max(0.0, top.x);
    float t1 = top.y;
    bool ground = false;
    float2 pl;
    if (sphere(o, d, gRadius, pl) && pl.y > 0.0) {
        float tg = pl.x > 0.0 ? pl.x : pl.y;
        if (tg > t0) {
            t1 = min(tg, t1);
            ground = true;
        }
    }
    if (t1 - t0 <= 0.0)
        return float3(0.0, 0.0, 0.0);

    float seg = (t1 - t0) / 16.0;
    float od_r = 0.0;
    float od_m = 0.0;
    float3 sum_r = float3(0.0, 0.0, 0.0);
    float3 sum_m = float3(0.0, 0.0, 0.0);
    for (int i = 0; i < 16; ++i) {
        float3 p = o + d * (t0 + (float(i) + 0.5) * seg);
        float h = max(0.0, length(p) - gRadius);
        float rho_r = exp(-h / gRayleighHeight) * seg;
        float rho_m = exp(-h / gMieHeight) * seg;
        od_r += rho_r;
        od_m += rho_m;
        float2 st;
        if (!sphere(p, gSun, gTop, st) || planet_blocks(p, gSun))
            continue;
        float ld_r, ld_m;
        optical_depth(p, gSun, st.y, ld_r, ld_m);
        float3 a = extinction(od_r + ld_r, od_m + ld_m);
        sum_r += a * rho_r;
        sum_m += a * rho_m;
    }

    float mu = dot(d, gSun);
    float g = sky[6].w;
    float phase_r = 3.0 / (16.0 * PI) * (1.0 + mu * mu);
    float phase_m = 3.0 / (8.0 * PI) * (1.0 - g * g) * (1.0 + mu * mu) /
                    ((2.0 + g * g) * pow(max(1e-4, 1.0 + g * g - 2.0 * g * mu), 1.5));
    float intensity = sky[3].w;
    float3 colour = intensity * (sum_r * gRayleigh * phase_r + sum_m * gMie * phase_m);

    if (ground) {
        float3 gp = o + d * t1;
        float3 n = normalize(gp);
        float cos_l = max(0.0, dot(n, gSun));
        float3 view = extinction(od_r, od_m);
        colour += sky[10].rgb * cos_l * sun_transmittance(gp + 2.0 * n) * view * intensity * 0.12;
    }
    return colour;
}

// Value noise on the integer lattice, smoothly interpolated.
float hash(float2 p)
{
    p = frac(p * float2(0.1031, 0.1030));
    p += dot(p, p.yx + 33.33);
    return frac((p.x + p.y) * p.x);
}

float value_noise(float2 p)
{
    float2 i = floor(p);
    float2 f = frac(p);
    float2 u = f * f * (3.0 - 2.0 * f);
    float a = hash(i);
    float b = hash(i + float2(1.0, 0.0));
    float c = hash(i + float2(0.0, 1.0));
    float e = hash(i + float2(1.0, 1.0));
    return lerp(lerp(a, b, u.x), lerp(c, e, u.x), u.y);
}

float cloud_noise(float2 p, float octaves)
{
    float sum = 0.0;
    float amplitude = 0.5;
    float norm = 0.0;
    for (int i = 0; i < 4; ++i) {
        if (float(i) > octaves)
            break;
        sum += value_noise(p) * amplitude;
        norm += amplitude;
        p = p * 2.03 + float2(17.1, 9.2);
        amplitude *= 0.5;
    }
    return sum / norm;
}

// Layer k over `colour` seen along d. Rows: a (altitude, coverage, density, scale), b (edge
// softness, drift x, drift z, thickness), c (extinction per metre, ambient share, octaves,
// wind heading), e (stretch along the wind, brightness, silver lining, coverage bias).
float3 cloud_layer(int k, float3 d, float3 colour, float3 sun_colour)
{
    float4 a = sky[12 + 4 * k];
    float4 b = sky[13 + 4 * k];
    float4 c = sky[14 + 4 * k];
    float4 e = sky[15 + 4 * k];
    if (a.w < 0.5)
        return colour; // an absent layer's rows are zero
    float3 o = gUp * (gRadius + sky[4].w);
    float2 t;
    if (!sphere(o, d, gRadius + a.x, t))
        return colour;
    bool below = sky[4].w < a.x;
    float dist = below ? t.y : (t.x > 0.0 ? t.x : -1.0);
    if (dist <= 0.0 || dist > 400000.0)
        return colour;
    float3 p = o + d * dist;
    float3 rel = p - o;
    // Horizontal coordinates in the world's x and z, bent to the given up.
    float3 ex = float3(1.0, 0.0, 0.0) - gUp * gUp.x;
    ex = dot(ex, ex) > 1e-6 ? normalize(ex) : float3(0.0, 0.0, 1.0);
    float3 ez = cross(ex, gUp);
    float2 uv = (float2(dot(rel, ex), dot(rel, ez)) + b.yz) / a.w;
    float ch = cos(c.w);
    float sh = sin(c.w);
    uv = float2(ch * uv.x + sh * uv.y, -sh * uv.x + ch * uv.y);
    uv.x /= max(1.0, e.x);
    float n = cloud_noise(uv, c.z);
    float cover = clamp(a.y + e.w, 0.0, 1.0);
    float edge = max(0.02, b.x * 0.5);
    float shape = smoothstep(1.0 - cover, 1.0 - cover + edge, n);
    float slant = b.w / max(abs(dot(d, normalize(p))), 0.05);
    float opacity = 1.0 - exp(-c.x * slant * shape);
    // Far clouds thin into the haze.
    opacity *= exp(-dist / (60.0 * a.w + 20000.0));
    float lit = c.y + (1.0 - c.y) * max(0.0, dot(normalize(p), gSun));
    float3 cloud = sun_colour * sky[3].w * lit * e.y * 0.8 + sky[5].rgb * 0.25;
    cloud += sun_colour * e.z * 0.15 * pow(max(0.0, dot(d, gSun)), 8.0);
    return lerp(colour, cloud, saturate(opacity));
}

float4 main(float4 position : SV_Position, float2 screen : TEXCOORD0) : SV_Target
{
    gUp = sky[4].xyz;
    gSun = sky[3].xyz;
    gRayleigh = sky[7].xyz;
    gRayleighHeight = sky[7].w;
    gMie = sky[8].x;
    gMieHeight = sky[8].y;
    gRadius = sky[8].z;
    gTop = sky[8].z + sky[8].w;

    float3 d = normalize(sky[2].xyz + sky[0].xyz * (screen.x * sky[0].w) +
                         sky[1].xyz * (screen.y * sky[1].w));
    bool atmospheric = sky[2].w > 0.5;
    float3 sun_colour = sky[11].rgb;
    float3 colour;
    float disc = smoothstep(sky[5].w - 2e-5, sky[5].w, dot(d, gSun));
    if (atmospheric) {
        float3 light = scattered_sky(d);
        if (!planet_blocks(gUp * (gRadius + sky[4].w), d))
            light += sun_colour * sky[3].w * 20.0 * disc;
        colour = float3(1.0, 1.0, 1.0) - exp(-light);
    } else {
        colour = plain_sky(d) + sun_colour * 4.0 * disc * step(0.0, dot(d, gUp));
    }
    for (int k = 0; k < 4; ++k)
        colour = cloud_layer(k, d, colour, sun_colour);
    colour *= exp2(sky[9].x);
    return float4(colour, 1.0);
}
