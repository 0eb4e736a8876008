// shutdown_gpu_test.cpp: the library's shut-down on a real backend leaves no thread of its own
// or of the GPU driver running, and a display opened again afterwards draws. Its own program,
// run once per backend (--backend=gl|vulkan|d3d12), so nothing has opened a display before.
#include "core/display.h"
#include "core/draw.h"
#include "core/error.h"
#include "core/resource.h"
#include "core/system.h"
#include "fx3d/surface3d.h"
#include "support/gpu_driver_pin.h"
#include "support/own_display_program.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

std::string backend_option = "--gl";

std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ids.insert(it->path().filename().string());
    return ids;
}

// Threads that did not exist in `before`, with their names; a sanitizer's or test tool's own
// threads started earlier are not counted.
std::string threads_started_since(const std::set<std::string>& before) {
    std::string started;
    for (const std::string& id : thread_ids()) {
        if (before.count(id)) continue;
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        std::getline(comm, name);
        started += (started.empty() ? "" : ", ") + id + " (" + name + ")";
    }
    return started;
}

// Threads end a moment after the calls that stop them return.
std::string threads_left_after_exit(const std::set<std::string>& before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string left = threads_started_since(before);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = threads_started_since(before);
    }
    return left;
}

// Opens the display, draws in 2D and in a 3D pass, and checks the picture on the screen.
void open_and_draw() {
    std::string program = "shutdown_gpu_tests";
    char* argv[] = {program.data(), backend_option.data(), nullptr};
    ASSERT_TRUE(tv::configure_graphics_backend_from_args(2, argv));
    ASSERT_TRUE(tv::set_gfx_mode(1, 160, 120, 0, 0)) << tv::last_error();
    tv::Surface3D* surface = tv::create_surface_3d(32, 32, 1);
    ASSERT_NE(surface, nullptr) << tv::last_error();
    tv::Mesh* cube = tv::create_cube_mesh(1, tv::Colour(255, 255, 255));
    ASSERT_NE(cube, nullptr) << tv::last_error();
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(tv::begin_surface_3d(surface, tv::Camera())) << tv::last_error();
        tv::clear_surface_3d(tv::Colour(0, 0, 255));
        tv::Material m;
        m.lit = false;
        m.colour = tv::Colour(255, 0, 0);
        ASSERT_TRUE(tv::draw_mesh(cube, glm::mat4(1), m)) << tv::last_error();
        // Enough draws for a backend that records on several threads to start its pool.
        const glm::mat4 far = glm::scale(glm::translate(glm::mat4(1), {0, 0, -6}), glm::vec3(0.1f));
        for (int i = 0; i < 600; ++i) ASSERT_TRUE(tv::draw_mesh(cube, far, m));
        tv::end_surface_3d();
        tv::clear_to_colour(tv::screen, tv::Colour(0, 0, 0));
        tv::rectfill(tv::screen, 100, 10, 150, 60, tv::Colour(0, 255, 0));
        tv::draw_sprite(tv::surface_3d_bitmap(surface), 10, 10);
        if (frame == 2) {
            EXPECT_EQ(tv::getpixel(tv::screen, 125, 35), tv::Colour(0, 255, 0));
            EXPECT_EQ(tv::getpixel(tv::screen, 26, 26), tv::Colour(255, 0, 0));
            EXPECT_EQ(tv::getpixel(tv::screen, 11, 11), tv::Colour(0, 0, 255));
        }
        tv::show_video_bitmap();
    }
    tv::destroy_mesh(cube);
    tv::destroy_surface_3d(surface);
    tv::test::pin_gpu_driver_libraries();
}

TEST(LibraryShutdown, LeavesNoThreadBehindAndADisplayOpensAgain) {
    // ThreadSanitizer starts a thread of its own with the first thread a process makes.
    std::thread([] {}).join();
    const std::set<std::string> before = thread_ids();
    for (const char* round : {"first display", "display opened again"}) {
        SCOPED_TRACE(round);
        open_and_draw();
        tv::shutdown();
        EXPECT_EQ(threads_left_after_exit(before), "") << "threads still running after shutdown";
        if (HasFatalFailure()) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string backend = tv::test::prepare_own_display_program(argc, argv);
    if (!backend.empty()) backend_option = "--" + backend;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
