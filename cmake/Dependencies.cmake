# Third-party libraries, all from the system's packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenGL REQUIRED COMPONENTS OpenGL)

pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(SDL2_TTF REQUIRED IMPORTED_TARGET SDL2_ttf)
# FreeType itself lists a bitmap font's strikes, which SDL_ttf takes by index.
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(SDL2_IMAGE REQUIRED IMPORTED_TARGET SDL2_image)
pkg_check_modules(SDL2_MIXER REQUIRED IMPORTED_TARGET SDL2_mixer)
# Ogg Vorbis and Opus samples are decoded at their own rate rather than by SDL_mixer's loader.
pkg_check_modules(VORBISFILE REQUIRED IMPORTED_TARGET vorbisfile)
pkg_check_modules(OPUSFILE REQUIRED IMPORTED_TARGET opusfile)
# The tests encode music-length tracks of their own.
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(VORBISENC REQUIRED IMPORTED_TARGET vorbisenc vorbis ogg)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
# GIF is decoded with giflib rather than SDL_image's reader.
pkg_check_modules(GIF REQUIRED IMPORTED_TARGET libgif)
# CMYK JPEGs and TIFFs with unassociated alpha, which SDL_image decodes wrongly.
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
# The first frame of an animated WebP, which SDL_image does not read.
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(GLEW REQUIRED IMPORTED_TARGET glew)
# Header-only; the public 3D interface is written in its types.
pkg_check_modules(GLM REQUIRED IMPORTED_TARGET glm)
pkg_check_modules(VULKAN REQUIRED IMPORTED_TARGET vulkan)
# PropertyList XML model wrappers; nlohmann-json (header only) for the animation JSON.
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
find_package(nlohmann_json REQUIRED)
# SPIRV-Cross's C library, for reading bindings out of compiled modules; its header is found
# as <spirv_cross/spirv_cross_c.h>, so only the library is linked.
find_library(SPIRV_CROSS_C_LIBRARY spirv-cross-c-shared REQUIRED)
# Xlib and its MIT-SHM extension, for Vulkan's two-image present on X11; without them the
# frame goes through SDL's window surface.
pkg_check_modules(X11_SHM IMPORTED_TARGET x11 xext)

# The pkg-config modules an installed torvak needs, for torvak.pc.
set(TORVAK_PC_REQUIRES "sdl2 SDL2_ttf freetype2 SDL2_image SDL2_mixer vorbisfile opusfile libpng libjpeg libtiff-4 libwebp libwebpdemux libgif zlib glew glm vulkan pugixml spirv-cross-c-shared imgui")
if(X11_SHM_FOUND)
    string(APPEND TORVAK_PC_REQUIRES " x11 xext")
endif()
# The static libraries of glslang and SPIRV-Cross that the Direct3D 12 layer's compiler and the
# backend's shader translation use,
# which have no pkg-config module, in link order.
set(TORVAK_PC_STATIC_LIBS "-lglslang-default-resource-limits -lSPIRV -lSPIRV-Tools-opt -lSPIRV-Tools -lHLSL -lglslang -lMachineIndependent -lGenericCodeGen -lOGLCompiler -lOSDependent -lspirv-cross-hlsl -lspirv-cross-glsl -lspirv-cross-core")

# The shader tools: the build compiles and checks every shader with them.
find_program(GLSLANG_VALIDATOR glslangValidator)
if(NOT GLSLANG_VALIDATOR)
    message(FATAL_ERROR "glslangValidator was not found: the shaders are compiled at build time "
                        "(Debian package glslang-tools; scripts/install-deps installs it).")
endif()
find_program(SPIRV_VAL spirv-val)
if(NOT SPIRV_VAL)
    message(FATAL_ERROR "spirv-val was not found: every compiled Vulkan shader is checked with it "
                        "(Debian package spirv-tools; scripts/install-deps installs it).")
endif()

# Dear ImGui, for the Direct3D 12 backend's GUI overlay hook.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)

# The Direct3D 12 layer's HLSL compiler: glslang's HLSL front end, and SPIRV-Cross for reflection.
find_package(glslang CONFIG REQUIRED)
# glslang's libraries, named once for every target that compiles shaders with it.
add_library(torvak_glslang INTERFACE)
target_link_libraries(torvak_glslang INTERFACE glslang::glslang glslang::SPIRV glslang::HLSL
    glslang::glslang-default-resource-limits)
# glslang is built without RTTI; UBSan's vptr check would need its type information, so the
# files that use its classes leave that one check out.
set(TORVAK_GLSLANG_SOURCE_OPTIONS "")
if(TORVAK_SANITIZE OR TORVAK_FUZZ)
    set(TORVAK_GLSLANG_SOURCE_OPTIONS -fno-sanitize=vptr)
endif()
find_package(spirv_cross_core CONFIG REQUIRED)
# The Direct3D 12 backend's translation of GLSL user shaders to HLSL.
find_package(spirv_cross_glsl CONFIG REQUIRED)
find_package(spirv_cross_hlsl CONFIG REQUIRED)
