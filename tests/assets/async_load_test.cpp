// async_load_test.cpp: background loads of bitmaps and models against the recording renderer:
// the upload budget, cancellation, shut-down, failures and the colour inversion.
#include "assets/async_job.h"
#include "assets/async_load.h"

#include "assets/model3d.h"
#include "core/error.h"
#include "core/resource.h"
#include "core/system.h"
#include "fx3d/fx3d_fixture.h"
#include "support/bounded_call.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tv::test {
namespace {
namespace fs = std::filesystem;

// Has a prefix of its own, so these files don't mix with those of the AC3D tests when both run in
// one process.
fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("torvak_async_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// A PNG of one colour, written once per name.
std::string png(const std::string& name, int w, int h, Colour c = Colour(10, 20, 30, 255)) {
    // An existing file is returned whatever its size and colour, so a name must stand for one
    // picture throughout the tests. Rewriting it could also pull it from under a worker still
    // reading.
    const fs::path p = scratch() / name;
    if (!fs::exists(p)) {
        fs::create_directories(p.parent_path());
        Bitmap* b = create_bitmap(w, h);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
        // function that returns a string.
        EXPECT_NE(b, nullptr);
        for (size_t i = 0; i < b->pixels.size(); i += 4) {
            b->pixels[i] = c.r;
            b->pixels[i + 1] = c.g;
            b->pixels[i + 2] = c.b;
            b->pixels[i + 3] = c.a;
        }
        EXPECT_TRUE(save_bitmap(b, p.string())) << last_error();
        destroy_bitmap(b);
    }
    return p.string();
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Two material groups (two meshes) and one texture.
std::string two_part_obj() {
    // The OBJ is written last, after the skin and the material file, so finding it means that the
    // other two are there as well.
    const fs::path dir = scratch() / "model";
    // Written once: workers may be reading it while a later test asks for it again.
    if (fs::exists(dir / "two.obj")) return (dir / "two.obj").string();
    png("model/skin.png", 4, 4);
    write_text(dir / "two.mtl", "newmtl a\nKd 1 0 0\nmap_Kd skin.png\nnewmtl b\nKd 0 1 0\n");
    write_text(dir / "two.obj", "mtllib two.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                "usemtl a\nf 1 2 3\nusemtl b\nf 1 3 4\n");
    return (dir / "two.obj").string();
}

// Blocks until `n` loads wait for the pump, so what a pump does is certain.
void wait_loaded(size_t n) {
    // Twenty seconds is a ceiling for a stuck worker; normally the loop ends as soon as the count
    // is reached.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (detail::async_loads_in_memory() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Also fails when more than `n` are waiting. An ASSERT in a helper leaves the helper alone:
    // the test goes on, marked as failed.
    ASSERT_EQ(detail::async_loads_in_memory(), n);
}

// Gives the tests a known upload budget and a count of what reached the recording renderer.
class AsyncLoad : public Fx3dTest {
protected:
    void SetUp() override {
        Fx3dTest::SetUp();
        // 8 MiB, which the tests below count on: room for two 1024 x 1024 bitmaps of four bytes a
        // pixel.
        set_async_upload_budget(8388608);
    }
    // The budget belongs to the process, not to the fixture, so a test that set it to 0 must not
    // hand that on to the next.
    void TearDown() override {
        set_async_upload_budget(8388608);
        Fx3dTest::TearDown();
    }
    // Grows over the whole test, so tests compare two readings. A model adds one for each mesh and
    // one for each texture; vertex updates aren't counted.
    int uploads() const {
        return renderer->count_calls("upload_texture") + renderer->count_calls("create_mesh");
    }
};

TEST(AsyncWorkers, CountLeavesOneThreadAndStopsAtFour) {
    // One less than the hardware threads, held between 1 and 4: 3 gives 2, 8 gives 4. The standard
    // library reports 0 when it can't tell, and that still has to give a worker.
    const unsigned hardware[] = {0, 1, 2, 3, 5, 8, 16};
    const int expected[] = {1, 1, 1, 2, 4, 4, 4};
    for (size_t i = 0; i < std::size(hardware); ++i)
        EXPECT_EQ(detail::async_worker_count(hardware[i]), expected[i]) << hardware[i];
}

// Three bitmaps of 4 MiB against a budget of 8 MiB: two go up in the first pump and the third in
// the next.
TEST_F(AsyncLoad, BudgetSpreadsUploadsOverPumps) {
    const std::string big = png("big.png", 1024, 1024);
    // The same path three times makes three jobs, each with an upload of its own.
    AsyncHandle a = load_bitmap_async(big);
    AsyncHandle b = load_bitmap_async(big);
    AsyncHandle c = load_bitmap_async(big);
    // All three must be decoded first, or the first pump might find fewer to upload and the counts
    // would vary from run to run.
    wait_loaded(3);
    // Loads that are decoded but not yet uploaded still count as pending.
    EXPECT_EQ(async_loads_pending(), 3u);
    const int before = uploads();
    detail::pump_async_loads();
    EXPECT_EQ(uploads() - before, 2);  // 4 MiB each: the budget is spent after two
    // Which two are ready depends on the order in which the workers finished, so the check is on
    // their number.
    EXPECT_EQ(int(a.ready()) + int(b.ready()) + int(c.ready()), 2);
    EXPECT_EQ(async_loads_pending(), 1u);
    detail::pump_async_loads();
    EXPECT_EQ(uploads() - before, 3);
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());

    // Taking moves the bitmap out to the caller, who must destroy it. The handle is empty
    // afterwards, and a second take gives null.
    Bitmap* bitmap = a.take_bitmap();
    ASSERT_NE(bitmap, nullptr);
    EXPECT_NE(bitmap->texture, 0u);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(a.take_result(), nullptr);
    destroy_bitmap(bitmap);
    EXPECT_EQ(async_loads_pending(), 0u);
}

// A paced frame's pump: past its deadline only the first upload happens, for bitmaps and for
// a model's meshes and textures alike; with time left the byte budget alone counts.
TEST_F(AsyncLoad, DeadlineHoldsBackAllButTheFirstUpload) {
    using Clock = std::chrono::steady_clock;
    // Loaded and waited for before the bitmaps start, so the model is first in line and the
    // uploads come in a known order.
    AsyncHandle model = load_model_async(two_part_obj());
    wait_loaded(1);
    AsyncHandle a = load_bitmap_async(png("small.png", 2, 2));
    AsyncHandle b = load_bitmap_async(png("small.png", 2, 2));
    wait_loaded(3);
    const int before = uploads();
    // The deadline has already passed, so each pump makes its single upload. The model has two
    // meshes and one texture and is ready after the third.
    for (int pump = 1; pump <= 3; ++pump) {
        SCOPED_TRACE(pump);
        detail::pump_async_loads_until(Clock::now() - std::chrono::seconds(1));
        EXPECT_EQ(uploads() - before, pump);
        EXPECT_EQ(model.ready(), pump >= 3);
    }
    EXPECT_FALSE(a.ready() || b.ready());
    // An hour ahead is as good as no deadline. The two bitmaps left are 2 * 2 * 4 = 16 bytes each,
    // well within the budget, so both go up: 3 + 2 = 5.
    detail::pump_async_loads_until(Clock::now() + std::chrono::hours(1));
    EXPECT_EQ(uploads() - before, 5);
    EXPECT_TRUE(a.ready() && b.ready());
}

// Even with no budget a pump uploads one item, so loads still move forward.
TEST_F(AsyncLoad, ZeroBudgetUploadsOneItemPerPump) {
    set_async_upload_budget(0);
    // Waiting for the model before starting the bitmap fixes their places in the queue.
    AsyncHandle model = load_model_async(two_part_obj());
    wait_loaded(1);
    AsyncHandle bitmap = load_bitmap_async(png("small.png", 2, 2));
    wait_loaded(2);
    // Two meshes, the model's texture, then the bitmap behind the model.
    const int before = uploads();
    // The model takes pumps 1 to 3 and the bitmap the fourth; a partly uploaded model doesn't
    // count as ready.
    for (int pump = 1; pump <= 4; ++pump) {
        SCOPED_TRACE(pump);
        detail::pump_async_loads();
        EXPECT_EQ(uploads() - before, pump);
        EXPECT_EQ(model.ready(), pump >= 3);
        EXPECT_EQ(bitmap.ready(), pump >= 4);
    }
    Model* m = model.take_model();
    ASSERT_NE(m, nullptr);
    // Asking for the wrong kind leaves the load as it was, so the bitmap can still be taken.
    EXPECT_EQ(bitmap.take_model(), nullptr);  // a bitmap load gives no model
    EXPECT_TRUE(bitmap.ready());
    ASSERT_EQ(m->parts.size(), 2u);
    // A mesh id or texture of 0 would mean that it never reached the renderer.
    for (const ModelPart& p : m->parts) {
        EXPECT_NE(p.mesh->id, 0u);
    }
    ASSERT_EQ(m->textures.size(), 1u);
    EXPECT_NE(m->textures[0]->texture, 0u);
    destroy_model(m);
}

TEST_F(AsyncLoad, SkinnedVerticesFollowTheMeshUpload) {
    AsyncHandle h = load_model_async(two_part_obj());
    wait_loaded(1);
    // The worker is done with the job: give it the skinned copy a skinning loader computes
    // there but cannot upload.
    const std::shared_ptr<detail::AsyncJob> job = detail::async_job_of(h);
    // Still owned by the job. Changing it here is sound because the job is waiting for a pump,
    // which runs on this thread.
    Model* m = job->model;
    ASSERT_NE(m, nullptr);
    // Part 1 is the second mesh; its vertices are shifted by 5 in x so that the skinned copy can
    // be told from the mesh's own.
    ModelSkinBinding binding;
    binding.part = 1;
    binding.skin = 0;
    binding.skinned_vertices = m->parts[1].mesh->vertices;
    for (Vertex3D& v : binding.skinned_vertices) v.position[0] += 5.0f;
    // push_back stores a copy, so the local binding still has the expected positions for the
    // comparison below.
    m->skin_bindings.push_back(binding);
    const int before = renderer->count_calls("update_mesh_vertices");
    // No pump is called in this test: wait() does the uploads itself.
    ASSERT_TRUE(h.wait()) << h.error();
    EXPECT_EQ(renderer->count_calls("update_mesh_vertices") - before, 1);
    Model* done = h.take_model();
    ASSERT_NE(done, nullptr);
    // The recorder's copy of the mesh. Had the update come before the mesh's upload, or not at
    // all, x would be 5 short.
    const RecordedMesh& gpu = renderer->meshes[done->parts[1].mesh->id];
    ASSERT_FALSE(gpu.vertices.empty());
    EXPECT_FLOAT_EQ(gpu.vertices[0].position[0], binding.skinned_vertices[0].position[0]);
    destroy_model(done);
}

// With the budget at 0, wait() must still finish what it waits for, here a bitmap of 2048 * 2048 *
// 4 bytes, or 16 MiB. The model was started second but is waited for first, so neither depends on
// the other being taken.
TEST_F(AsyncLoad, WaitFinishesWithoutBudget) {
    set_async_upload_budget(0);
    AsyncHandle big = load_bitmap_async(png("huge.png", 2048, 2048));
    AsyncHandle model = load_model_async(two_part_obj());
    EXPECT_TRUE(model.wait()) << model.error();
    EXPECT_TRUE(big.wait()) << big.error();
    // An empty handle has no load to wait for, so this returns false at once.
    EXPECT_FALSE(AsyncHandle().wait());
}

TEST_F(AsyncLoad, FailuresCarryTheirMessages) {
    struct Case {
        const char* name;
        bool model;
        std::string path;
        std::string error;
    };
    const std::string missing = (scratch() / "missing.png").string();
    // An empty path stands for the BC7 file written below; an empty error means that some text is
    // required, whatever it says.
    const Case cases[] = {
        {"unsupported model", true, "thing.xyz", "Unsupported model format: thing.xyz"},
        {"missing OBJ", true, (scratch() / "none.obj").string(), ""},
        {"missing image", false, missing, ""},
        {"BC7 without a renderer's help", false, "", "BC7 needs a renderer"},
    };
    // A DX10 BC7 file: the loader never keeps it compressed, so it fails.
    {
        // Filled with zeros, so the fields not set below read as 0.
        std::vector<uint8_t> dds(148 + 16, 0);
        // Writes a value low byte first, whatever the byte order of the machine: 124 at offset 4
        // becomes the bytes 124, 0, 0, 0.
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) dds[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        put(0, 0x20534444);
        put(4, 124);
        put(12, 4);
        put(16, 4);
        put(76, 32);
        put(80, 0x4);
        std::memcpy(&dds[84], "DX10", 4);
        put(128, 98);
        // The upper-case extension also shows that the choice of the DDS loader ignores case. The
        // stream closes at the end of the statement, before the file is loaded.
        std::ofstream(scratch() / "bc7.DDS", std::ios::binary)
            .write(reinterpret_cast<const char*>(dds.data()),
                   static_cast<std::streamsize>(dds.size()));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path.empty() ? (scratch() / "bc7.DDS").string() : c.path;
        AsyncHandle h = c.model ? load_model_async(path) : load_bitmap_async(path);
        EXPECT_FALSE(h.wait());
        EXPECT_TRUE(h.failed());
        // A failed load keeps its handle valid, because the message is read through it.
        EXPECT_TRUE(h.valid());
        EXPECT_FALSE(h.error().empty());
        if (!c.error.empty()) {
            EXPECT_NE(h.error().find(c.error), std::string::npos) << h.error();
        }
        EXPECT_EQ(h.take_result(), nullptr);
    }
    // Failed loads don't count as pending, even while their handles exist.
    EXPECT_EQ(async_loads_pending(), 0u);
}

TEST_F(AsyncLoad, DdsIsChosenByTheFileNameOnly) {
    // The dot of a folder name is no extension: the PNG inside goes to the image loader.
    fs::create_directories(scratch() / "pics.dds");
    // No extension of its own: a search for the last dot in the whole path would find the one in
    // "pics.dds".
    const fs::path inside = scratch() / "pics.dds" / "image";
    fs::copy_file(png("plain.png", 3, 2), inside, fs::copy_options::overwrite_existing);
    AsyncHandle h = load_bitmap_async(inside.string());
    ASSERT_TRUE(h.wait()) << h.error();
    Bitmap* b = h.take_bitmap();
    ASSERT_NE(b, nullptr);
    // The width of the PNG, so it was decoded as one.
    EXPECT_EQ(b->w, 3);
    destroy_bitmap(b);
}

TEST_F(AsyncLoad, OptionsAndInversion) {
    AsyncBitmapOptions o;
    o.invert = true;
    o.invert_floor = 40;
    o.filter = false;
    o.mipmaps = true;
    o.anisotropy = 4.0f;
    // Red becomes 255 - 250 = 5 and is raised to the floor of 40; green becomes 245 and blue 127,
    // both above it. Alpha is not inverted and stays 77.
    AsyncHandle h = load_bitmap_async(png("invert.png", 1, 1, Colour(250, 10, 128, 77)), o);
    ASSERT_TRUE(h.wait()) << h.error();
    Bitmap* b = h.take_bitmap();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->pixels.size(), 4u);
    EXPECT_EQ(b->pixels[0], 40);
    EXPECT_EQ(b->pixels[1], 245);
    EXPECT_EQ(b->pixels[2], 127);
    EXPECT_EQ(b->pixels[3], 77);
    EXPECT_EQ(b->filter, 0);
    EXPECT_EQ(b->mipmaps, 1);
    EXPECT_FLOAT_EQ(b->anisotropy, 4.0f);
    destroy_bitmap(b);
}

TEST_F(AsyncLoad, CancelledLoadsAreDroppedWithTheirMessage) {
    const std::string path = png("cancel.png", 64, 64);
    // A handle let go of at once: its job is failed by the worker or by the pump, never uploaded.
    std::shared_ptr<detail::AsyncJob> job;
    {
        AsyncHandle h = load_bitmap_async(path);
        // A second owner of the job, so its end can be watched after the handle is gone.
        job = detail::async_job_of(h);
    }
    const int before = uploads();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Either side may notice the cancellation first, depending on how far the worker has got, so
    // the loop both pumps and gives the worker time.
    while (job->state.load() != detail::AsyncJob::Failed &&
           std::chrono::steady_clock::now() < until) {
        detail::pump_async_loads();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(job->state.load(), detail::AsyncJob::Failed);
    EXPECT_EQ(job->error, "The load was cancelled");
    EXPECT_EQ(job->bitmap, nullptr);
    EXPECT_EQ(uploads(), before);
    EXPECT_EQ(async_loads_pending(), 0u);

    // Cancelling a ready load destroys its result at once.
    AsyncHandle ready = load_model_async(two_part_obj());
    ASSERT_TRUE(ready.wait()) << ready.error();
    const int destroyed = renderer->count_calls("destroy_mesh");
    // The model's two meshes are destroyed inside this call, without waiting for a pump.
    ready.cancel();
    EXPECT_EQ(renderer->count_calls("destroy_mesh") - destroyed, 2);
    EXPECT_FALSE(ready.valid());
    EXPECT_EQ(ready.take_result(), nullptr);

    // Assigning over a handle cancels what it held; self-assignment keeps it.
    AsyncHandle first = load_bitmap_async(path);
    ASSERT_TRUE(first.wait());
    // A second name for the same handle, so the next line moves it onto itself. An assignment that
    // cancelled the old job before looking would lose the load.
    AsyncHandle& alias = first;
    first = std::move(alias);
    EXPECT_TRUE(first.ready());
    // The handle now follows the new load; the finished bitmap it held is given up.
    first = load_bitmap_async(path);
    EXPECT_TRUE(first.valid());
    ASSERT_TRUE(first.wait());
}

// One load is ready but not taken, and six may be anywhere between the queue and memory. All must
// end with the same message.
TEST_F(AsyncLoad, ShutDownFailsWhatWasNotTaken) {
    const std::string path = png("shutdown.png", 16, 16);
    AsyncHandle done = load_bitmap_async(path);
    ASSERT_TRUE(done.wait());
    // More loads than the four workers there can be at most, so some may still be queued at the
    // shut-down.
    AsyncHandle queued[6];
    for (AsyncHandle& h : queued) h = load_model_async(two_part_obj());
    detail::async_load_shutdown();
    EXPECT_TRUE(done.failed());
    EXPECT_EQ(done.error(), "Graphics shut down before the load finished");
    for (AsyncHandle& h : queued) {
        EXPECT_TRUE(h.failed());
        EXPECT_EQ(h.error(), "Graphics shut down before the load finished");
    }
    EXPECT_EQ(async_loads_pending(), 0u);
    // New workers start for the next load.
    AsyncHandle again = load_bitmap_async(path);
    EXPECT_TRUE(again.wait()) << again.error();
}

// A FIFO fails its load at once instead of holding a worker, and the shut-down that follows a
// load of one does not wait on it.
TEST_F(AsyncLoad, FifoFailsAtOnceAndShutDownReturns) {
    using namespace std::chrono_literals;
    const fs::path fifo = scratch() / "pipe.png";
    const fs::path obj = scratch() / "pipe.obj";
    // A leftover from an earlier run would make mkfifo or symlink fail.
    fs::remove(fifo);
    fs::remove(obj);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The model's name is a link to the FIFO, so the check has to look at what the link leads to.
    // The message still gives the name that was asked for.
    ASSERT_EQ(::symlink(fifo.c_str(), obj.c_str()), 0);
    // Declared outside the lambda, so their errors can be read after the bounded call.
    AsyncHandle bitmap, model;
    EXPECT_TRUE(returns_within(1s, {fifo}, [&] {
        bitmap = load_bitmap_async(fifo.string());
        model = load_model_async(obj.string());
        EXPECT_FALSE(bitmap.wait());
        EXPECT_FALSE(model.wait());
    }));
    EXPECT_EQ(bitmap.error(), "Unable to open " + fifo.string() + ": not a regular file (a FIFO)");
    EXPECT_EQ(model.error(),
              "Unable to open OBJ file: " + obj.string() + ": not a regular file (a FIFO)");
    AsyncHandle late;
    EXPECT_TRUE(returns_within(1s, {fifo}, [&] {
        // Shut down straight after the start: the worker may or may not have reached the file yet.
        late = load_bitmap_async(fifo.string());
        tv::shutdown();
    }));
    // The text isn't checked, since either the file's type or the shut-down can be what failed it.
    EXPECT_TRUE(late.failed());
    fs::remove(obj);
    fs::remove(fifo);
}

// Many loads in flight, cancellations while they load and upload, and a shut-down in the
// middle: what ThreadSanitizer runs.
TEST_F(AsyncLoad, ManyLoadsCancelledAndShutDownMidway) {
    const std::string image = png("many.png", 128, 128);
    const std::string model = two_part_obj();
    // The middle round ends in a shut-down; the one after it shows that loading works again.
    for (int round = 0; round < 3; ++round) {
        std::vector<AsyncHandle> handles;
        for (int i = 0; i < 24; ++i)
            handles.push_back(i % 3 == 0 ? load_model_async(model) : load_bitmap_async(image));
        // Cancels loads 0, 4, 8 and so on right away, whether queued, being decoded or already in
        // memory.
        for (size_t i = 0; i < handles.size(); i += 4) handles[i].cancel();
        for (int pump = 0; pump < 3; ++pump) {
            detail::pump_async_loads();
            // Loads 1, 6, 11 and so on are dropped once ready, which destroys uploaded results
            // between pumps.
            for (size_t i = 1; i < handles.size(); i += 5)
                if (handles[i].ready()) handles[i] = AsyncHandle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (round == 1) {
            detail::async_load_shutdown();
            // Handles cancelled or emptied above are no longer valid and are passed over. The
            // others must have failed, even those that were ready.
            for (AsyncHandle& h : handles)
                if (h.valid()) {
                    EXPECT_TRUE(h.failed());
                }
            continue;
        }
        for (size_t i = 0; i < handles.size(); ++i) {
            if (!handles[i].valid()) continue;
            ASSERT_TRUE(handles[i].wait()) << handles[i].error();
            // The same rule by which the loads were started: multiples of 3 are models.
            if (i % 3 == 0) {
                Model* m = handles[i].take_model();
                ASSERT_NE(m, nullptr);
                destroy_model(m);
            } else {
                Bitmap* b = handles[i].take_bitmap();
                ASSERT_NE(b, nullptr);
                destroy_bitmap(b);
            }
        }
    }
    EXPECT_EQ(async_loads_pending(), 0u);
}

// A glTF of `primitives` triangle lists, each with an accessor of its own over one .bin file.
std::string many_primitive_gltf(int primitives, int vertices) {
    const fs::path dir = scratch() / "many-primitives";
    const fs::path gltf = dir / "many.gltf";
    // The file is found by name alone, so different arguments later in the same process would get
    // the first file back.
    if (fs::exists(gltf)) return gltf.string();
    fs::create_directories(dir);
    // 60 primitives of 9000 vertices make 1620000 floats, enough work for a shut-down to land in
    // the middle.
    std::vector<float> xyz(static_cast<size_t>(primitives) * vertices * 3);
    for (size_t i = 0; i < xyz.size(); ++i) xyz[i] = static_cast<float>(i % 97) * 0.01f;
    // Written before the .gltf, whose presence is what marks the pair as complete.
    std::ofstream(dir / "many.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(xyz.data()),
               static_cast<std::streamsize>(xyz.size() * sizeof(float)));
    // Three floats of four bytes per vertex; for 9000 vertices that is 108000 bytes, and primitive
    // i starts at i times that.
    const size_t view = static_cast<size_t>(vertices) * 12;
    std::string views, accessors, prims;
    for (int i = 0; i < primitives; ++i) {
        const std::string sep = i ? "," : "";
        views += sep + "{\"buffer\":0,\"byteOffset\":" + std::to_string(view * i) +
                 ",\"byteLength\":" + std::to_string(view) + "}";
        accessors += sep + "{\"bufferView\":" + std::to_string(i) +
                     ",\"componentType\":5126,\"count\":" + std::to_string(vertices) +
                     ",\"type\":\"VEC3\"}";
        // No indices and no mode: in glTF that means triangles from consecutive vertices, so
        // `vertices` should be a multiple of 3.
        prims += sep + "{\"attributes\":{\"POSITION\":" + std::to_string(i) + "}}";
    }
    write_text(gltf, "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
                     "\"nodes\":[{\"mesh\":0}],\"meshes\":[{\"primitives\":[" +
                         prims + "]}],\"buffers\":[{\"uri\":\"many.bin\",\"byteLength\":" +
                         std::to_string(xyz.size() * sizeof(float)) + "}],\"bufferViews\":[" +
                         views + "],\"accessors\":[" + accessors + "]}");
    return gltf.string();
}

// An OBJ of many lines in a few groups.
std::string long_obj(int triangles) {
    const fs::path obj = scratch() / "long.obj";
    if (fs::exists(obj)) return obj.string();
    std::string text;
    for (int i = 0; i < triangles; ++i) {
        // Begins a group every eighth of the way, every 5000 triangles for 40000. With fewer than
        // 8 triangles the divisor would be 0.
        if (i % (triangles / 8) == 0) text += "g part" + std::to_string(i) + "\n";
        // Negative indices count back from the newest vertex, so the same face line always means
        // the three vertices just written.
        text += "v " + std::to_string(i % 89) + " 0 0\nv 0 " + std::to_string(i % 83) +
                " 0\nv 0 0 1\nf -3 -2 -1\n";
    }
    write_text(obj, text);
    return obj.string();
}

// The library's own decoders give up a load in flight at shut-down: it returns in a fraction of
// the time the load takes (a ratio with a wide margin, not a timing).
TEST_F(AsyncLoad, ShutDownStopsOwnDecodersInFlight) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"glTF of 60 primitives", many_primitive_gltf(60, 9000)},
        {"OBJ of 40000 triangles", long_obj(40000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Measures a whole load on this machine first, so the limit below scales with its speed.
        const auto start = Clock::now();
        Model* whole = load_model(c.path);
        const auto full = Clock::now() - start;
        ASSERT_NE(whole, nullptr) << last_error();
        destroy_model(whole);

        AsyncHandle handle = load_model_async(c.path);
        const std::shared_ptr<detail::AsyncJob> job = detail::async_job_of(handle);
        // Without this wait the shut-down might find the job still in the queue and return quickly
        // without having stopped a decoder.
        while (job->state.load() == detail::AsyncJob::Queued)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Lets the worker get about a fifth of the way. A decoder that didn't stop would then hold
        // the shut-down for roughly the other four fifths, well over the half allowed: for a load
        // of 1 s, about 0.8 s against 0.5 s.
        std::this_thread::sleep_for(full / 5);
        const auto stop = Clock::now();
        detail::async_load_shutdown();
        const auto stopped = Clock::now() - stop;
        EXPECT_TRUE(handle.failed());
        EXPECT_EQ(handle.error(), "Graphics shut down before the load finished");
        EXPECT_LT(stopped, full / 2)
            << "the whole load took " << std::chrono::duration<double>(full).count()
            << " s, the shut-down " << std::chrono::duration<double>(stopped).count() << " s";
    }
}
}  // namespace
}  // namespace tv::test
