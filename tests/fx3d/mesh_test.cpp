// mesh_test.cpp: mesh creation and its checks, tangents, primitives, retention, deferred
// creation and handles that outlive their display.
#include "fx3d/fx3d_fixture.h"

#include <glm/glm.hpp>

#include <thread>

namespace tv::test {
namespace {

// Builds small vertex lists, passes them to the mesh calls and compares what reached the recording
// renderer, or the text in last_error, with what is expected. The renderer's meshes map, keyed by
// mesh id, shows the vertices as they were sent, so generated tangents are read there even when
// the mesh itself keeps no copy. Tests that switch on CPU data retention switch it off again
// straight after creating their meshes. The helpers here leave tangents at zero, which is the
// state in which creation generates them.
Vertex3D vertex(float x, float y, float z, float u, float v, glm::vec3 n = {0, 0, 1}) {
    Vertex3D out;
    out.position[0] = x;
    out.position[1] = y;
    out.position[2] = z;
    out.normal[0] = n.x;
    out.normal[1] = n.y;
    out.normal[2] = n.z;
    out.uv[0] = u;
    out.uv[1] = v;
    return out;
}

// The uvs equal x and y, so u grows along +x and v along +y. The tangent tests take their expected
// values from this.
std::vector<Vertex3D> xy_quad() {
    return {vertex(0, 0, 0, 0, 0), vertex(1, 0, 0, 1, 0), vertex(1, 1, 0, 1, 1),
            vertex(0, 1, 0, 0, 1)};
}

glm::vec3 pos(const Vertex3D& v) { return {v.position[0], v.position[1], v.position[2]}; }

using MeshTest = Fx3dTest;

TEST_F(MeshTest, RefusesMalformedMeshes) {
    struct Case {
        const char* name;
        std::vector<Vertex3D> vertices;
        std::vector<uint32_t> indices;
        const char* message;
    };
    // Three vertices make 0 to 2 the valid indices, so in the cases using them only the index list
    // can be at fault; index 3 is the first one out of range.
    const auto three = std::vector<Vertex3D>(3);
    const Case cases[] = {
        {"no vertices", {}, {0, 1, 2}, "Mesh needs vertices and a whole number of triangles"},
        {"no indices", three, {}, "Mesh needs vertices and a whole number of triangles"},
        {"two indices", three, {0, 1}, "Mesh needs vertices and a whole number of triangles"},
        {"index past the end", three, {0, 1, 3}, "Mesh index is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three cases share one message, so text left over from the case before could otherwise
        // pass for this one's.
        clear_error();
        EXPECT_EQ(create_mesh(c.vertices, c.indices), nullptr);
        EXPECT_EQ(last_error(), c.message);
    }
    // The checks must come before the backend is asked for anything, so a refused mesh leaves no
    // call behind.
    EXPECT_EQ(renderer->count_calls("create_mesh"), 0);
}

TEST_F(MeshTest, BackendFailureIsReported) {
    renderer->fail.insert("create_mesh");
    EXPECT_EQ(create_mesh(xy_quad(), {0, 1, 2}), nullptr);
    EXPECT_EQ(last_error(), "Unable to create mesh on the active graphics backend");
}

// The tangent follows u, hence (1, 0, 0). The cross product of normal (0, 0, 1) and tangent is (0,
// 1, 0), the direction in which v grows here, and the expected w for that case is -1.
TEST_F(MeshTest, QuadInTheXyPlaneGetsTangentXWithNegativeHandedness) {
    Mesh* m = create_mesh(xy_quad(), {0, 1, 2, 0, 2, 3});
    ASSERT_NE(m, nullptr) << last_error();
    // Checked before the lookup below, because operator[] would insert an empty entry for a
    // missing id and the loop would then pass without comparing anything.
    ASSERT_EQ(renderer->meshes.count(m->id), 1u);
    for (const Vertex3D& v : renderer->meshes[m->id].vertices) {
        EXPECT_FLOAT_EQ(v.tangent[0], 1.0f);
        EXPECT_FLOAT_EQ(v.tangent[1], 0.0f);
        EXPECT_FLOAT_EQ(v.tangent[2], 0.0f);
        EXPECT_FLOAT_EQ(v.tangent[3], -1.0f);
    }
    destroy_mesh(m);
}

TEST_F(MeshTest, OneGivenTangentKeepsEveryTangent) {
    std::vector<Vertex3D> v = xy_quad();
    // A single nonzero component in one vertex turns generation off for the whole mesh. Vertex 0
    // therefore keeps 0, where generation would have given it 1.
    v[2].tangent[1] = 0.5f;
    Mesh* m = create_mesh(v, {0, 1, 2, 0, 2, 3});
    ASSERT_NE(m, nullptr);
    const auto& sent = renderer->meshes[m->id].vertices;
    EXPECT_EQ(sent[0].tangent[0], 0.0f);
    EXPECT_EQ(sent[2].tangent[1], 0.5f);
    destroy_mesh(m);
}

TEST_F(MeshTest, TriangleWithoutUvAreaLeavesItsVerticesUntangented) {
    // Vertex 3 is used only by a triangle whose uvs coincide.
    std::vector<Vertex3D> v = xy_quad();
    v.push_back(vertex(2, 2, 0, 0.5f, 0.5f));
    // Vertices 2, 3 and 4 now share uv (0.5, 0.5), so the second triangle has no uv area. The
    // first still has some, with uvs (0, 0), (1, 0) and (0.5, 0.5), and gives vertex 0 a tangent.
    v[3].uv[0] = v[3].uv[1] = 0.5f;
    v[2].uv[0] = v[2].uv[1] = 0.5f;
    Mesh* m = create_mesh(v, {0, 1, 2, 2, 3, 4});
    ASSERT_NE(m, nullptr);
    const auto& sent = renderer->meshes[m->id].vertices;
    // Comparing with 0 also rules out a NaN from dividing by the zero uv area.
    for (float t : sent[4].tangent) EXPECT_EQ(t, 0.0f);
    EXPECT_NE(sent[0].tangent[0], 0.0f);
    destroy_mesh(m);
}

TEST_F(MeshTest, PrimitivesHaveTheirCountsAndWindOutwards) {
    struct Case {
        const char* name;
        Mesh* mesh;
        uint32_t vertices, indices;
    };
    // The winding check reads vertices and indices from the mesh, so retention has to be on while
    // the table below creates them.
    set_mesh_cpu_data_retained(true);
    // A sphere repeats its seam column and has one more row than rings: 3x2 gives 4 * 3 = 12
    // vertices and 3 * 2 * 6 = 36 indices. The cube has 4 vertices and 6 indices for each of its 6
    // faces.
    const Case cases[] = {
        {"plane", create_plane_mesh(2, 3, Colour(255, 0, 0)), 4, 6},
        {"cube", create_cube_mesh(1, Colour(0, 255, 0)), 24, 36},
        {"sphere 3x2", create_sphere_mesh(1, 3, 2, Colour(0, 0, 255)), 12, 36},
        {"sphere 16x8", create_sphere_mesh(2, 16, 8, Colour(0, 0, 255)), 17 * 9, 16 * 8 * 6},
    };
    set_mesh_cpu_data_retained(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.mesh, nullptr) << last_error();
        EXPECT_EQ(c.mesh->vertex_count, c.vertices);
        EXPECT_EQ(c.mesh->index_count, c.indices);
        ASSERT_EQ(c.mesh->vertices.size(), c.vertices);
        const auto& v = c.mesh->vertices;
        const auto& idx = c.mesh->indices;
        for (size_t i = 0; i + 2 < idx.size(); i += 3) {
            const glm::vec3 a = pos(v[idx[i]]), b = pos(v[idx[i + 1]]), d = pos(v[idx[i + 2]]);
            const glm::vec3 n = glm::cross(b - a, d - a);
            if (glm::length(n) < 1e-6f) continue;  // the sphere's pole triangles
            const glm::vec3 centroid = (a + b + d) / 3.0f;
            const glm::vec3 vn(v[idx[i]].normal[0], v[idx[i]].normal[1], v[idx[i]].normal[2]);
            // For the cube and spheres, centred on the origin, the centroid points outwards. That
            // says nothing about a flat plane, recognised by its 4 vertices, so its vertex normal
            // is used instead.
            EXPECT_GT(glm::dot(n, c.mesh->vertex_count == 4 ? vn : centroid), 0.0f)
                << "triangle " << i / 3;
        }
        destroy_mesh(c.mesh);
    }
    EXPECT_EQ(create_sphere_mesh(1, 2, 2, Colour()), nullptr);
    EXPECT_EQ(last_error(), "Sphere needs at least 3 segments and 2 rings");
}

TEST_F(MeshTest, RetentionDecidesTheCpuCopies) {
    Mesh* dropped = create_mesh(xy_quad(), {0, 1, 2});
    ASSERT_NE(dropped, nullptr);
    EXPECT_TRUE(dropped->vertices.empty());
    EXPECT_TRUE(dropped->indices.empty());
    EXPECT_EQ(dropped->vertex_count, 4u);

    // Without the indices no tangents can be made: the zero tangents go up unchanged.
    ASSERT_TRUE(update_mesh_vertices(dropped, xy_quad())) << last_error();
    for (const Vertex3D& v : renderer->meshes[dropped->id].vertices) EXPECT_EQ(v.tangent[0], 0.0f);

    set_mesh_cpu_data_retained(true);
    // Retention is settled at creation: this mesh keeps its copies after the switch goes off, and
    // the update below can make tangents from its indices.
    Mesh* kept = create_mesh(xy_quad(), {0, 1, 2, 0, 2, 3});
    set_mesh_cpu_data_retained(false);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->vertices.size(), 4u);
    EXPECT_EQ(kept->indices.size(), 6u);
    ASSERT_TRUE(update_mesh_vertices(kept, xy_quad()));
    EXPECT_EQ(renderer->meshes[kept->id].vertices[0].tangent[0], 1.0f);

    EXPECT_FALSE(update_mesh_vertices(kept, std::vector<Vertex3D>(5)));
    EXPECT_EQ(last_error(), "Mesh update needs the same vertex count as the mesh");
    destroy_mesh(dropped);
    destroy_mesh(kept);
    EXPECT_EQ(renderer->meshes.size(), 0u);
}

TEST_F(MeshTest, DeferredScopeOnAWorkerMakesNoRendererCall) {
    std::vector<detail::DeferredMesh> list;
    const size_t calls_before = renderer->calls.size();
    std::thread worker([&] {
        set_mesh_cpu_data_retained(false);
        detail::DeferredMeshScope scope(list);
        create_mesh(xy_quad(), {0, 1, 2, 0, 2, 3});
        {
            // A nested scope collects the meshes made while it lives, then the outer one takes
            // over again. That is why the outer list ends with 2 entries, not 3.
            std::vector<detail::DeferredMesh> inner;
            detail::DeferredMeshScope nested(inner);
            create_mesh(xy_quad(), {0, 1, 2});
            EXPECT_EQ(inner.size(), 1u);
            // This mesh is never uploaded, so it is freed here, before its list goes; that too
            // must make no renderer call.
            destroy_mesh(inner[0].mesh);
        }
        create_mesh(xy_quad(), {0, 1, 2});
    });
    worker.join();
    EXPECT_EQ(renderer->calls.size(), calls_before);
    ASSERT_EQ(list.size(), 2u);
    Mesh* m = list[0].mesh;
    EXPECT_EQ(m->id, 0u);
    // The copies stay although retention is off, since the upload still needs them.
    EXPECT_EQ(m->vertices.size(), 4u);
    EXPECT_EQ(m->vertices[0].tangent[0], 1.0f);  // generated on the worker
    EXPECT_FALSE(list[0].retain_cpu_data);

    ASSERT_TRUE(detail::upload_deferred_mesh(list[0])) << last_error();
    EXPECT_NE(m->id, 0u);
    EXPECT_TRUE(m->vertices.empty());
    // The memory itself must be given back; a plain clear() would leave the capacity.
    EXPECT_EQ(m->vertices.capacity(), 0u);
    EXPECT_EQ(m->vertex_count, 4u);
    EXPECT_EQ(renderer->meshes[m->id].indices.size(), 6u);

    renderer->fail.insert("create_mesh");
    EXPECT_FALSE(detail::upload_deferred_mesh(list[1]));
    // A failed upload leaves the mesh as it was, with id 0 and its vertices, and destroy_mesh must
    // accept it in that state.
    EXPECT_EQ(list[1].mesh->id, 0u);
    EXPECT_EQ(list[1].mesh->vertices.size(), 4u);
    for (auto& d : list) destroy_mesh(d.mesh);
}

TEST_F(MeshTest, HandleFromAnEarlierDisplayIsIgnored) {
    Mesh* old = create_cube_mesh(1, Colour());
    ASSERT_NE(old, nullptr);
    const uint32_t old_id = old->id;
    ASSERT_TRUE(set_gfx_mode(1, 320, 240, 0, 0));
    RecordingRenderer3D* fresh = RecordingRendererScope::last_3d();
    // The new renderer hands out the same id to a mesh of its own.
    Mesh* mine = nullptr;
    // Stops once the new mesh's id has reached the old one, so that a lookup by id alone could
    // find a live mesh here.
    while (!mine || mine->id < old_id) {
        if (mine) destroy_mesh(mine);
        mine = create_cube_mesh(1, Colour());
        ASSERT_NE(mine, nullptr);
    }
    Surface3D* s = create_surface_3d(32, 32, 1);
    ASSERT_NE(s, nullptr);
    // With a surface active, the refused draw can only be due to the mesh. Likewise the update
    // below passes 24 vertices, the cube's own count, so the count check is not what refuses it.
    ASSERT_TRUE(begin_surface_3d(s, Camera()));
    EXPECT_FALSE(draw_mesh(old, glm::mat4(1.0f), Material()));
    EXPECT_FALSE(update_mesh_vertices(old, std::vector<Vertex3D>(24)));
    const size_t meshes = fresh->meshes.size();
    destroy_mesh(old);
    EXPECT_EQ(fresh->meshes.size(), meshes);
    // The count covers the new renderer's whole life, so it also requires that the loop above
    // destroyed nothing.
    EXPECT_EQ(fresh->count_calls("destroy_mesh"), 0);
    EXPECT_TRUE(fresh->mesh_draws.empty());
    end_surface_3d();
    destroy_surface_3d(s);
    destroy_mesh(mine);
}

}  // namespace
}  // namespace tv::test
