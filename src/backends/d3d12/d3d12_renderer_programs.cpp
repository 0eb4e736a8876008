// d3d12_renderer_programs.cpp: user shader programs of the Direct3D 12 renderer: GLSL stages
// translated and compiled, their root signatures, cached pipeline states and safe destruction;
// the uniform setters and compute dispatch.
#include "backends/d3d12/d3d12_renderer.h"

#include "core/error_internal.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace tv::detail {

namespace {

// Builds ShaderProgram records from GLSL, keeps them in a map by id and serves them to draws and
// dispatches. Creation runs in a fixed order: translate, check the sampler count, compile to
// blobs, lay out the root signature from the translated counts, then hand the record to the map.
// Graphics pipelines are made on first need, while a compute program gets its single pipeline at
// creation. Setters change CPU-side state only, and a dispatch uploads the constants. The root
// indices saved with the signature are what binding code uses later. Changing current_program goes
// through a flush of the 2D batch first.
constexpr size_t max_program_samplers = 16;

// Returns true when the program must be refused, so callers bail out on true. Exactly 16 samplers
// pass and 17 fail. In a graphics program both stages are translated into the same list, so the
// limit covers the pair and not each stage.
bool too_many_samplers(const ShaderProgram& program, std::string& error) {
    if (program.samplers.size() <= max_program_samplers) return false;
    error = "A D3D12 shader supports at most " + std::to_string(max_program_samplers) +
            " samplers (install dxcompiler.dll for shader model 6 to raise the limit).";
    return true;
}

// The size of the binding range, not the number of images: bindings 0 and 3 give 4, because the
// descriptor table covers one unbroken run of registers. A stage without images gives 0, which
// later leaves the table out.
uint32_t image_count_of(const TranslatedShader& stage) {
    uint32_t count = 0;
    for (uint32_t binding : stage.image_bindings) count = std::max(count, binding + 1);
    return count;
}

// The 32-byte 2D vertex, read at locations 0, 1 and 2 of a user vertex shader.
const D3D12_INPUT_ELEMENT_DESC elements[] = {
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 2, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16,
     D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
};

}  // namespace

// Fails with id set to 0 and a message in error; on success the map owns the program and id is its
// key. From the first compile on, each failure path has to call release_program, since the local
// record then may hold COM objects that nothing else would free.
bool D3D12Renderer::create_shader(const ShaderSource& vertex_source,
                                  const ShaderSource& fragment_source, uint32_t& id,
                                  std::string& error) {
    id = 0;
    if (vertex_source.kind != 0 || fragment_source.kind != 0) {
        error = "The D3D12 backend accepts GLSL shader sources only.";
        return false;
    }
    if (!context.device || !ensure_descriptor_heaps()) {
        error = "The D3D12 device is not ready for shader creation.";
        return false;
    }
    ShaderProgram program;
    // The vertex stage goes first because its outputs are an input to the fragment translation.
    // Both calls share one sampler list. Nothing has been compiled yet, so a failure here can
    // return without a release.
    if (!translate_glsl_to_hlsl(vertex_source.text, TranslateStage::Vertex, nullptr,
                                &program.samplers, program.vertex, error, vertex_source.file) ||
        !translate_glsl_to_hlsl(fragment_source.text, TranslateStage::Fragment,
                                &program.vertex.vertex_outputs, &program.samplers, program.fragment,
                                error, fragment_source.file))
        return false;
    if (too_many_samplers(program, error)) return false;
    // When the pixel stage fails, the vertex blob already exists, which is why the failure path
    // releases the whole program.
    if (!compile_program_shader(program.vertex, "vs", &program.vertex_blob, error) ||
        !compile_program_shader(program.fragment, "ps", &program.pixel_blob, error)) {
        release_program(program);
        return false;
    }
    // One table serves both stages, so it is sized for the larger need, not the sum: 2 storage
    // buffers in the vertex stage and 3 in the fragment stage give 3.
    program.storage_count =
        std::max(program.vertex.storage_buffer_count, program.fragment.storage_buffer_count);
    program.image_count =
        std::max(image_count_of(program.vertex), image_count_of(program.fragment));
    if (!create_program_root_signature(program, error)) {
        release_program(program);
        return false;
    }
    return store_program(program, id);
}

// The only stage of a compute program is kept in program.fragment, so its uniforms use the same
// parameter block, root index and setters as a fragment stage. program.vertex stays empty.
bool D3D12Renderer::create_compute_shader(const ShaderSource& source, uint32_t& id,
                                          std::string& error) {
    id = 0;
    if (source.kind != 0) {
        error = "The D3D12 backend accepts GLSL shader sources only.";
        return false;
    }
    if (!context.device || !ensure_descriptor_heaps()) {
        error = "The D3D12 device is not ready for shader creation.";
        return false;
    }
    ShaderProgram program;
    // Set before the root signature is built, which reads it to choose shader visibility and
    // flags. It also makes get_program_pipeline refuse the program and dispatch_compute accept it.
    program.compute = true;
    if (!translate_glsl_to_hlsl(source.text, TranslateStage::Compute, nullptr, &program.samplers,
                                program.fragment, error, source.file))
        return false;
    if (too_many_samplers(program, error)) return false;
    if (!compile_program_shader(program.fragment, "cs", &program.compute_blob, error)) {
        release_program(program);
        return false;
    }
    program.storage_count = program.fragment.storage_buffer_count;
    program.image_count = image_count_of(program.fragment);
    if (!create_program_root_signature(program, error)) {
        release_program(program);
        return false;
    }
    // No sample count, topology or blend mode varies a compute pipeline, so one is enough.
    // Building it now reports a failure at creation and lets dispatch_compute bind it without a
    // check.
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = program.root_signature;
    desc.CS = {program.compute_blob->GetBufferPointer(), program.compute_blob->GetBufferSize()};
    desc.NodeMask = 0;
    desc.Flags = D3D12_PIPELINE_STATE_FLAG_NONE;
    HRESULT hr =
        context.device->CreateComputePipelineState(&desc, IID_PPV_ARGS(&program.compute_pipeline));
    d3d12_trace("compute pipeline HRESULT 0x%08lX", static_cast<unsigned long>(hr));
    if (FAILED(hr)) {
        // Nulled before release_program runs, so the cleanup has no pipeline to release.
        program.compute_pipeline = nullptr;
        error = hresult_error("Unable to create the D3D12 compute pipeline state.", hr);
        release_program(program);
        return false;
    }
    return store_program(program, id);
}

// Always fails and leaves the id argument untouched; programs come from create_shader or
// create_compute_shader.
bool D3D12Renderer::create_shader_module(ShaderStage, const ShaderSource&, uint32_t&,
                                         std::string& error) {
    error = "The D3D12 renderer uses linked GLSL programs rather than standalone shader modules.";
    return false;
}

// The stage name becomes the compile target by suffix: "vs" gives "vs_5_1". The blob is written
// into the caller's program, which owns it until release_program.
bool D3D12Renderer::compile_program_shader(const TranslatedShader& stage, const char* stage_name,
                                           ID3DBlob** blob, std::string& error) {
    d3d12_trace("compile %s with %s", stage_name, "FXC (sm 5_1)");
    std::string target = std::string(stage_name) + "_5_1";
    bool ok = d3d12_compile_shader(stage.hlsl, target.c_str(), blob, error);
    if (ok)
        d3d12_trace("compile %s %s%s%s", stage_name, "ok", "", "");
    else
        d3d12_trace("compile %s %s%s%s", stage_name, "FAILED: ", error.c_str(), "");
    return ok;
}

// Adds a root parameter only for what the program uses, so positions differ between programs; each
// one is saved in its *_root field, and -1 marks an absent one. A compute program with uniforms
// and samplers but nothing else gets 0 for fragment_cbv_root, 1 for srv_root and 2 for
// sampler_root. On failure the caller releases the program.
bool D3D12Renderer::create_program_root_signature(ShaderProgram& program, std::string& error) {
    D3D12_ROOT_PARAMETER params[7]{};
    // The table parameters point into this array, so it has to stay alive and in place until the
    // signature is serialised. Each kind of table has its own fixed entry: 0 storage buffers, 1
    // images, 2 textures, 3 samplers.
    D3D12_DESCRIPTOR_RANGE ranges[4]{};
    UINT count = 0;
    // Appends a table with a single range in register space 0 and stores its root position in
    // index. The range entry is picked by the caller, the parameter position by the running count.
    auto table = [&](int range, D3D12_DESCRIPTOR_RANGE_TYPE type, UINT descriptors, UINT base,
                     int& index) {
        ranges[range] = {type, descriptors, base, 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
        D3D12_ROOT_PARAMETER& p = params[count];
        p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        p.DescriptorTable = {1, &ranges[range]};
        p.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
        index = static_cast<int>(count++);
    };
    // A root CBV takes a GPU address directly, so constants need no descriptor heap slot.
    auto cbv = [&](UINT reg, D3D12_SHADER_VISIBILITY visibility, int& index) {
        D3D12_ROOT_PARAMETER& p = params[count];
        p.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
        p.Descriptor = {reg, 0};
        p.ShaderVisibility = visibility;
        index = static_cast<int>(count++);
    };
    program.vertex_cbv_root = program.fragment_cbv_root = program.workgroups_cbv_root =
        program.storage_root = program.image_root = program.srv_root = program.sampler_root = -1;
    if (!program.compute && program.vertex.params_size > 0)
        cbv(glsl_vertex_params_binding, D3D12_SHADER_VISIBILITY_VERTEX, program.vertex_cbv_root);
    // Pixel visibility would hide the block from a compute shader, which therefore gets visibility
    // for all stages.
    if (program.fragment.params_size > 0)
        cbv(glsl_fragment_params_binding,
            program.compute ? D3D12_SHADER_VISIBILITY_ALL : D3D12_SHADER_VISIBILITY_PIXEL,
            program.fragment_cbv_root);
    if (program.compute && program.fragment.num_workgroups)
        cbv(glsl_num_workgroups_binding, D3D12_SHADER_VISIBILITY_ALL, program.workgroups_cbv_root);
    // Storage buffers and images are both UAVs, kept apart by register: the buffers start at 0 and
    // the images at glsl_image_binding_base.
    if (program.storage_count > 0)
        table(0, D3D12_DESCRIPTOR_RANGE_TYPE_UAV, program.storage_count, 0, program.storage_root);
    if (program.image_count > 0)
        table(1, D3D12_DESCRIPTOR_RANGE_TYPE_UAV, program.image_count, glsl_image_binding_base,
              program.image_root);
    // Direct3D 12 does not let samplers share a table with other descriptors, so each GLSL sampler
    // is split in two. Three samplers take t0 to t2 in one table and s0 to s2 in the other.
    if (!program.samplers.empty()) {
        auto n = static_cast<UINT>(program.samplers.size());
        table(2, D3D12_DESCRIPTOR_RANGE_TYPE_SRV, n, 0, program.srv_root);
        table(3, D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, n, 0, program.sampler_root);
    }
    // Graphics pipelines built on this signature use an input layout, which needs the input
    // assembler flag; compute has no vertex input. With no parameters at all the array pointer is
    // null, and an empty signature results.
    D3D12_ROOT_SIGNATURE_DESC desc{
        count, count ? params : nullptr, 0, nullptr,
        program.compute ? D3D12_ROOT_SIGNATURE_FLAG_NONE
                        : D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
    ID3DBlob* serialised = nullptr;
    ID3DBlob* errors = nullptr;
    if (FAILED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &serialised,
                                           &errors))) {
        // The serialiser's own text is preferred. The buffer size can include the terminating
        // zero, so trailing zeros are stripped from the string.
        if (errors && errors->GetBufferSize() > 0) {
            error.assign(static_cast<const char*>(errors->GetBufferPointer()),
                         errors->GetBufferSize());
            while (!error.empty() && error.back() == '\0') error.pop_back();
        } else {
            error = "Unable to serialize the D3D12 shader root signature.";
        }
        release(errors);
        release(serialised);
        return false;
    }
    release(errors);
    HRESULT hr = context.device->CreateRootSignature(0, serialised->GetBufferPointer(),
                                                     serialised->GetBufferSize(),
                                                     IID_PPV_ARGS(&program.root_signature));
    serialised->Release();
    if (FAILED(hr)) {
        program.root_signature = nullptr;
        error = "Unable to create the D3D12 shader root signature.";
        return false;
    }
    return true;
}

// Gives the program its CPU-side uniform storage and an id, then moves it into the map. The
// parameter blocks start as zeros and are at least 16 bytes: a size of 0 gives 16, a size of 40
// stays 40. Sampler units start at 0.
bool D3D12Renderer::store_program(ShaderProgram& program, uint32_t& id) {
    program.vertex_params.assign(std::max<uint32_t>(program.vertex.params_size, 16), 0);
    program.fragment_params.assign(std::max<uint32_t>(program.fragment.params_size, 16), 0);
    program.sampler_units.assign(program.samplers.size(), 0);
    // After a wrap, ids still in use are skipped as well as 0.
    uint32_t new_id = next_program_id;
    while (new_id == 0 || programs.count(new_id)) ++new_id;
    // Unsigned wrap is expected: after id 4294967295 this becomes 0, and the next call starts its
    // search from 1.
    next_program_id = new_id + 1;
    programs.emplace(new_id, std::move(program));
    // Moving raw COM pointers only copies them, so the source is reset to leave the map entry as
    // their single owner.
    program = ShaderProgram();
    id = new_id;
    return true;
}

// Looks up the pipeline for the current target's sample count, screen or texture output, topology
// and blend mode, and creates it on first use. The pointer stays owned by the program, so the
// caller must not release it. Null means no draw is possible. A failed creation is not cached, so
// the next call tries again.
ID3D12PipelineState* D3D12Renderer::get_program_pipeline(ShaderProgram& program,
                                                         Topology2D topology, int blend_index) {
    const int samples = active_sample_count();
    const bool screen = active_target == 0;
    int slot = d3d12_batch_pipeline_index(samples, screen, topology, blend_index);
    // The slot is checked before it indexes the array. Compute programs have no vertex or pixel
    // blob to build from.
    if (slot < 0 || slot >= ShaderProgram::pipeline_slots || program.compute) return nullptr;
    if (program.pipelines[slot]) return program.pipelines[slot];
    if (!program.root_signature || !program.vertex_blob || !program.pixel_blob || !context.device)
        return nullptr;
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc =
        d3d12_batch_pipeline_desc(program.root_signature, program.vertex_blob, program.pixel_blob,
                                  elements, 3, topology, blend_index, samples, screen);
    ID3D12PipelineState* pipeline = nullptr;
    if (FAILED(context.device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)))) {
        d3d12_trace("graphics pipeline for user shader FAILED (dxc=%d)", 0);
        error_message = "Unable to create the D3D12 pipeline state for a user shader.";
        return nullptr;
    }
    ++pipeline_count;
    program.pipelines[slot] = pipeline;
    return pipeline;
}

// Releases at once, so the GPU must be done with the pipelines and the root signature. It also
// serves half-built programs on the creation failure paths, and the final reset leaves no stale
// pointer behind.
void D3D12Renderer::release_program(ShaderProgram& program) {
    release(program.vertex_blob);
    release(program.pixel_blob);
    release(program.compute_blob);
    for (auto*& pipeline : program.pipelines) release(pipeline);
    release(program.compute_pipeline);
    release(program.root_signature);
    program = ShaderProgram();
}

// Neither flushes the batch nor waits for the device: the GPU has to be idle before the call.
void D3D12Renderer::release_programs() {
    for (auto& [id, program] : programs) release_program(program);
    programs.clear();
    current_program = 0;
}

// Unknown ids are ignored. The pending batch goes first, while the program can still draw it; then
// the GPU objects are either retired or, with no frame open, released after a wait.
void D3D12Renderer::destroy_shader(uint32_t id) {
    auto found = programs.find(id);
    if (found == programs.end()) return;
    if (current_program == id) {
        flush_2d();
        current_program = 0;
    }
    ShaderProgram& program = found->second;
    if (context.frame_open) {
        // The open frame may have drawn with them: they go once its fence has passed.
        for (auto*& pipeline : program.pipelines) {
            retire_object(pipeline, 0);
            // Nulled once handed over, or release_program below would release the same object a
            // second time.
            pipeline = nullptr;
        }
        retire_object(program.compute_pipeline, 0);
        program.compute_pipeline = nullptr;
        retire_object(program.root_signature, 0);
        program.root_signature = nullptr;
    } else {
        // Frames submitted earlier may still be running with these objects, so the release waits
        // for the device.
        wait_for_device();
    }
    // After the retiring branch only the blobs are left to free; they are CPU memory, used just to
    // create pipelines, and need no fence.
    release_program(program);
    programs.erase(found);
}

// An unknown id returns false and keeps the current program. Selecting the current one again costs
// no flush; a real change flushes first, so batched vertices are drawn with the program they were
// added under.
bool D3D12Renderer::use_shader(uint32_t id) {
    if (!programs.count(id)) return false;
    if (id != current_program) {
        flush_2d();
        current_program = id;
    }
    return true;
}

void D3D12Renderer::stop_shader() {
    flush_2d();
    current_program = 0;
}

// A name is tried as a sampler, then as a storage image, and last as a plain integer uniform. For
// the first two the value is a unit number and never reaches the constant block. A null name skips
// both searches.
bool D3D12Renderer::set_shader_int(uint32_t shader, const char* name, int v) {
    ShaderProgram* program = program_for_setter(shader);
    if (!program) return false;
    if (name) {
        auto& samplers = program->samplers;
        auto at = std::find(samplers.begin(), samplers.end(), name);
        if (at != samplers.end()) {
            // The unit is read when the batch is drawn, so vertices already waiting under this
            // program must go out with the old one.
            if (current_program == shader && !batch.empty()) flush_2d();
            program->sampler_units[static_cast<size_t>(at - samplers.begin())] = v;
            return true;
        }
        // A storage image's name picks the unit it is written through, as an image uniform
        // does elsewhere.
        for (const TranslatedShader* stage : {&program->vertex, &program->fragment}) {
            auto image = stage->images.find(name);
            if (image == stage->images.end() || image->second >= program->image_units.size())
                continue;
            // An image unit out of range ends the call; it does not fall through to the uniforms.
            // With 8 slots, 7 is the last value accepted.
            if (v < 0 || static_cast<size_t>(v) >= storage_texture_slots.size()) return false;
            if (current_program == shader && !batch.empty()) flush_2d();
            program->image_units[image->second] = static_cast<uint32_t>(v);
            return true;
        }
    }
    return set_program_uniform(*program, name, &v, 4);
}

bool D3D12Renderer::set_shader_float(uint32_t shader, const char* name, float v) {
    ShaderProgram* program = program_for_setter(shader);
    return program && set_program_uniform(*program, name, &v, 4);
}

bool D3D12Renderer::set_shader_float2(uint32_t shader, const char* name, float x, float y) {
    ShaderProgram* program = program_for_setter(shader);
    const float v[2] = {x, y};
    return program && set_program_uniform(*program, name, v, 8);
}

bool D3D12Renderer::set_shader_int2(uint32_t shader, const char* name, int x, int y) {
    ShaderProgram* program = program_for_setter(shader);
    const int v[2] = {x, y};
    return program && set_program_uniform(*program, name, v, 8);
}

bool D3D12Renderer::set_shader_float3(uint32_t shader, const char* name, float x, float y,
                                      float z) {
    ShaderProgram* program = program_for_setter(shader);
    const float v[3] = {x, y, z};
    return program && set_program_uniform(*program, name, v, 12);
}

// Copies 16 floats in the order given, with no transpose here. Null is refused because the copy
// reads all 64 bytes.
bool D3D12Renderer::set_shader_mat4(uint32_t shader, const char* name, const float* m) {
    if (!m) return false;
    ShaderProgram* program = program_for_setter(shader);
    return program && set_program_uniform(*program, name, m, 64);
}

// Checks the request, records the work that came before it, then binds and dispatches on the main
// list. Returns false without dispatching if the frame, the constants or the resources cannot be
// had. Zero groups in a dimension are accepted, and Direct3D 12 then runs nothing.
bool D3D12Renderer::dispatch_compute(uint32_t id, uint32_t x, uint32_t y, uint32_t z) {
    auto found = programs.find(id);
    if (found == programs.end() || !found->second.compute) {
        error_message = "The shader is not a D3D12 compute program.";
        set_error(error_message);
        return false;
    }
    // Direct3D 12 takes at most this many groups per dimension; more is a device error, so the
    // dispatch is refused as a device limit is on the other backends.
    constexpr uint32_t max_groups = 65535;
    for (uint32_t groups : {x, y, z}) {
        if (groups > max_groups) {
            error_message = "Unable to dispatch " + std::to_string(groups) +
                            " compute groups in one dimension: Direct3D 12 takes at most " +
                            std::to_string(max_groups) + ".";
            set_error(error_message);
            return false;
        }
    }
    if (!initialise_2d()) return false;
    if (!open_frame()) return false;
    if (active_target != 0 && !bind_active_render_target()) return false;
    // Draws issued before the dispatch are recorded ahead of it, first the 2D batch and then the
    // queued mesh draws. The command list is read only afterwards, since the pending hook can
    // submit work through execute_with.
    flush_2d();
    context.flush_pending();
    ShaderProgram& program = found->second;
    ID3D12GraphicsCommandList* list = context.command_list;
    // The signature comes before the root arguments, because setting a different one invalidates
    // those already bound.
    list->SetComputeRootSignature(program.root_signature);
    ID3D12DescriptorHeap* heaps[] = {srv_heap, sampler_heap};
    list->SetDescriptorHeaps(2, heaps);
    list->SetPipelineState(program.compute_pipeline);
    if (program.fragment_cbv_root != -1) {
        // Each dispatch gets its own copy of the block, so a setter called later cannot change one
        // already recorded. An address of 0 means the allocation failed.
        uint64_t address =
            allocate_constants(program.fragment_params.data(), program.fragment_params.size());
        if (!address) return false;
        list->SetComputeRootConstantBufferView(static_cast<UINT>(program.fragment_cbv_root),
                                               address);
    }
    if (program.workgroups_cbv_root != -1) {
        // HLSL has no system value for the number of groups, so it is passed as constants. A
        // dispatch of 8 by 4 by 1 uploads 8, 4, 1 and a zero that pads the block to 16 bytes.
        const uint32_t counts[4] = {x, y, z, 0};
        uint64_t address = allocate_constants(counts, sizeof(counts));
        if (!address) return false;
        list->SetComputeRootConstantBufferView(static_cast<UINT>(program.workgroups_cbv_root),
                                               address);
    }
    if (!bind_program_resources(program, false)) return false;
    list->Dispatch(x, y, z);
    // The plain load keeps the counter from growing for ever; the fetch_add then decides, so at
    // most three messages appear even if several threads pass the load together.
    if (traced_dispatches.load() < 3 && traced_dispatches.fetch_add(1) < 3)
        d3d12_trace("dispatch recorded");
    if (!image_restore_list.empty()) restore_image_textures();
    // A null resource makes the barrier cover every UAV, so whatever is recorded next sees the
    // finished writes of this dispatch.
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    barrier.UAV.pResource = nullptr;
    list->ResourceBarrier(1, &barrier);
    return true;
}

}  // namespace tv::detail
