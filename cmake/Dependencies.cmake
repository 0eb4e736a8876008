# Third-party libraries, all from the system's packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenGL REQUIRED COMPONENTS OpenGL)

pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(SDL2_TTF REQUIRED IMPORTED_TARGET SDL2_ttf)
pkg_check_modules(SDL2_IMAGE REQUIRED IMPORTED_TARGET SDL2_image)
pkg_check_modules(SDL2_MIXER REQUIRED IMPORTED_TARGET SDL2_mixer)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(GLEW REQUIRED IMPORTED_TARGET glew)
pkg_check_modules(VULKAN REQUIRED IMPORTED_TARGET vulkan)

# The pkg-config modules an installed torvak needs, for torvak.pc.
set(TORVAK_PC_REQUIRES "sdl2 SDL2_ttf SDL2_image SDL2_mixer libpng zlib glew vulkan")

find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
