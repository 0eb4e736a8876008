// hello_3d.cpp: a turning cube over a floor, lit by the sun and casting a shadow.
#include <torvak.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    if (!tv::configure_graphics_backend_from_args(argc, argv)) return 1;
    if (!tv::set_gfx_mode(1, 640, 480, 0, 0)) return 1;
    tv::set_fps(60);
    tv::Surface3D* surface = tv::create_surface_3d(640, 480, 4);  // 4 samples per pixel
    tv::ShadowMap3D* shadow = tv::create_shadow_map_3d(1024);
    tv::Mesh* cube = tv::create_cube_mesh(1.0f, tv::Colour(220, 70, 50, 255));
    tv::Mesh* floor = tv::create_plane_mesh(8.0f, 8.0f, tv::Colour(200, 200, 210, 255));
    if (!surface || !shadow || !cube || !floor) {
        std::fprintf(stderr, "%s\n", tv::last_error().c_str());
        return 1;
    }

    tv::Light3D sun;
    sun.direction = glm::vec3(-0.5f, -1.0f, -0.3f);  // the way the light travels
    tv::set_light_3d(sun);
    tv::Camera camera;
    camera.position = glm::vec3(0.0f, 3.0f, 6.0f);
    camera.target = glm::vec3(0.0f, 0.0f, 0.0f);
    const tv::Material material;

    for (bool running = true; running;) {
        tv::Event event;
        while (tv::poll_event(&event)) {
            if (event.type() == tv::EventQuit) running = false;
            tv::display_handle_event(event);
        }
        const float seconds = static_cast<float>(tv::time_ms()) * 0.001f;
        const glm::mat4 spin = glm::rotate(glm::translate(glm::mat4(1.0f), {0.0f, 1.0f, 0.0f}),
                                           seconds, glm::vec3(0.0f, 1.0f, 0.0f));

        // The shadow pass comes first, outside the surface: the casters seen from the sun.
        tv::begin_shadow_pass_3d(shadow, glm::vec3(0.0f), 5.0f);
        tv::draw_mesh(cube, spin, material);
        tv::end_shadow_pass_3d();
        tv::set_shadow_map_3d(shadow, 0.0015f);  // in the map's depth: 1 is 4 x the radius

        tv::begin_surface_3d(surface, camera);
        tv::clear_surface_3d(tv::Colour(30, 34, 60, 255));
        tv::draw_mesh(floor, glm::mat4(1.0f), material);
        tv::draw_mesh(cube, spin, material);
        tv::end_surface_3d();

        tv::draw_sprite(tv::surface_3d_bitmap(surface), 0, 0);  // the picture onto the screen
        tv::show_video_bitmap();
        tv::end_frame();
    }
    tv::destroy_mesh(floor);
    tv::destroy_mesh(cube);
    tv::destroy_shadow_map_3d(shadow);
    tv::destroy_surface_3d(surface);
    tv::shutdown();
    return 0;
}
