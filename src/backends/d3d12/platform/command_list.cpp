// command_list.cpp: graphics command lists recorded into a list of commands, with the checks the
// platform's debug layer makes while recording.
#include "backends/d3d12/platform/layer_internal.h"

#include <algorithm>

namespace tv::d3d12_layer::detail {

// Gives back the internal references taken while recording. An object is entered in its list once
// per recording, by use() for resources and by a search for pipelines and root signatures, so one
// release per entry balances the count. It runs when the last shared owner lets go, which can be
// long after the command list was reset.
RecordedList::~RecordedList() {
    for (ResourceImpl* r : resources) r->release_internal();
    for (PipelineStateImpl* p : pipelines) p->release_internal();
    for (RootSignatureImpl* s : roots) s->release_internal();
    if (allocator) allocator->release_internal();
}

// Gives null for a null pointer and for a list that is not one of this layer's.
CommandListImpl* as_command_list(ID3D12CommandList* list) {
    return dynamic_cast<CommandListImpl*>(list);
}

// A new list is open at once, as the platform creates them. begin() has to come first:
// SetPipelineState refuses a closed list and stores its reference in the recording that begin()
// makes. The allocator must not be null.
CommandListImpl::CommandListImpl(DeviceImpl* device, D3D12_COMMAND_LIST_TYPE type,
                                 AllocatorImpl* allocator, ID3D12PipelineState* initial)
    : DeviceChild(device), type_(type) {
    begin(allocator);
    if (initial) SetPipelineState(initial);
}

CommandListImpl::~CommandListImpl() {
    // A list destroyed while still open gives back its count; otherwise Reset would see the
    // allocator as busy from then on.
    if (open_ && allocator_) --allocator_->recording;
    if (allocator_) allocator_->release_internal();
}

// Starts an empty recording, for the constructor and for Reset. It checks nothing itself: the
// allocator must be non-null, and the list must not be open, or the allocator's count would be
// raised twice for one recording.
void CommandListImpl::begin(AllocatorImpl* allocator) {
    if (allocator_ != allocator) {
        // The list keeps one reference to its current allocator. The new one is taken before the
        // old one is dropped.
        allocator->add_internal();
        if (allocator_) allocator_->release_internal();
        allocator_ = allocator;
    }
    // Counts the open lists on this allocator; Close or the destructor takes it back.
    ++allocator_->recording;
    open_ = true;
    errors_ = 0;
    // A fresh object instead of a cleared one, because a submission may still share the earlier
    // recording.
    recording_ = std::make_shared<RecordedList>();
    // A second reference, owned by the recording and released in its destructor. It keeps the
    // allocator alive for a submitted recording even after the list has moved to another
    // allocator.
    allocator_->add_internal();
    recording_->allocator = allocator_;
    used_.clear();
    // No binding carries over from the previous recording. graphics_pipeline_ needs no reset: with
    // both pipelines null, draws and dispatches are refused whatever it says.
    graphics_ = BoundState{};
    compute_ = BoundState{};
    graphics_set_.clear();
    compute_set_.clear();
}

HRESULT CommandListImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (iid_matches<IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12CommandList,
                    ID3D12GraphicsCommandList>(riid)) {
        // The caller receives its own reference, as COM requires, and has to release it.
        AddRef();
        *out = static_cast<ID3D12GraphicsCommandList*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// A misuse while recording returns nothing to the caller, as on the platform. It is counted here,
// the faulty call is dropped, and Close later refuses the whole list.
void CommandListImpl::fail(const std::string& message) {
    ++errors_;
    report(message);
}

// Guards the recording methods: once the list is closed, recording_ has been moved away and must
// not be touched. The message goes out without raising errors_, because the finished recording is
// not affected by a late call.
bool CommandListImpl::writable(const char* method) {
    if (open_) return true;
    reportf("%s on a closed command list.", method);
    return false;
}

// Keeps a resource alive for as long as the recording exists, since commands hold plain pointers.
// used_ makes a second mention free: a buffer bound in a hundred draws is referenced once. Null is
// ignored, which UAV barriers without a resource rely on.
void CommandListImpl::use(ResourceImpl* r) {
    if (!r || !used_.insert(r).second) return;
    r->add_internal();
    recording_->resources.push_back(r);
}

// Ends the recording and publishes it as recorded_ when no error was counted. On a failure
// recorded_ is left null, so there is nothing to execute.
HRESULT CommandListImpl::Close() {
    log_call("Close");
    if (!open_) {
        report("ID3D12GraphicsCommandList::Close on a list that is not open.");
        return E_FAIL;
    }
    // Done before the failure paths below, so a list whose Close fails is still closed: it can be
    // Reset, and its allocator is free for another list.
    open_ = false;
    --allocator_->recording;
    recorded_ = std::move(recording_);
    // A failing result from injected() becomes the result of Close, after the list has been closed
    // and with its recording dropped.
    if (HRESULT hr = injected("ID3D12GraphicsCommandList", "Close"); FAILED(hr)) {
        recorded_.reset();
        return hr;
    }
    if (errors_ > 0) {
        recorded_.reset();
        return E_INVALIDARG;  // the platform refuses to close a list recorded with errors
    }
    return S_OK;
}

// Reopens a closed list with an empty recording. The checks come before any change, so a refused
// Reset leaves the list and its last recording as they were.
HRESULT CommandListImpl::Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial) {
    log_call("Reset");
    if (HRESULT hr = injected("ID3D12GraphicsCommandList", "Reset"); FAILED(hr)) return hr;
    if (open_) {
        report("ID3D12GraphicsCommandList::Reset on a list that is still open (Close it first).");
        return E_FAIL;
    }
    auto* a = dynamic_cast<AllocatorImpl*>(allocator);
    // The cast gives null for a null or foreign allocator. The type must match too, so a direct
    // list cannot record into a copy or compute allocator.
    if (!a || a->type != type_) {
        report("ID3D12GraphicsCommandList::Reset: no allocator of the list's type.");
        return E_INVALIDARG;
    }
    // This list is closed here and adds nothing to the count, so a value above zero means that
    // another list is open on the allocator. Closed lists sharing it do not block the Reset.
    if (a->recording.load() > 0) {
        report("ID3D12GraphicsCommandList::Reset: another list is recording into the allocator.");
        return E_INVALIDARG;
    }
    recorded_.reset();  // submissions keep their own reference; the list may be reset in flight
    begin(a);
    if (initial) SetPipelineState(initial);
    return S_OK;
}

// Drops the bindings of both sides but keeps the commands recorded so far and the errors counted.
// Earlier draws and dispatches are unaffected, as they hold their own copies of the state.
void CommandListImpl::ClearState(ID3D12PipelineState* pipeline_state) {
    if (!writable("ClearState")) return;
    graphics_ = BoundState{};
    compute_ = BoundState{};
    graphics_set_.clear();
    compute_set_.clear();
    if (pipeline_state) SetPipelineState(pipeline_state);
}

// ---- Draws and dispatches ----
bool CommandListImpl::validate_draw(const char* method, bool indexed) {
    // The checks run from the pipeline and root signature outwards, because later ones read
    // through those pointers. The first problem ends the check: it is counted through fail(), and
    // the false result keeps the draw out of the recording.
    const BoundState& s = graphics_;
    auto problem = [&](const std::string& text) {
        fail(strf("%s: %s", method, text.c_str()));
        return false;
    };
    // The platform has one current pipeline, while this layer stores one per side.
    // graphics_pipeline_ tells which kind was set last, so a draw after a compute pipeline is
    // refused even though graphics_.pipeline is still filled.
    if (!s.pipeline || !graphics_pipeline_) return problem("no graphics pipeline state is set.");
    if (!s.root) return problem("no graphics root signature is set.");
    // Compares the blobs and not the signature objects.
    if (s.pipeline->root_blob != s.root->blob)
        return problem(
            "the pipeline state was created with another root signature than the one set.");
    // Root arguments have no default, so a parameter counts even if the shader ignores it. With
    // three parameters of which 0 and 2 are set, the message names 1.
    for (std::size_t i = 0; i < s.root->layout.parameters.size(); ++i)
        if (i >= graphics_set_.size() || !graphics_set_[i])
            return problem(
                strf("root parameter %zu has not been set since the root signature was.", i));
    if (s.viewports.empty()) return problem("no viewport is set.");
    if (s.scissors.empty())
        return problem("no scissor rectangle is set; the draw would be clipped away.");
    if (s.topology == D3D_PRIMITIVE_TOPOLOGY_UNDEFINED)
        return problem("no primitive topology is set.");
    // The pipeline knows the broad type and the list the exact topology, so the latter is reduced
    // first: LINELIST and LINESTRIP both give LINE, while triangle lists and strips keep the
    // starting value.
    D3D12_PRIMITIVE_TOPOLOGY_TYPE type = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
    if (s.topology == D3D_PRIMITIVE_TOPOLOGY_POINTLIST) type = D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT;
    if (s.topology == D3D_PRIMITIVE_TOPOLOGY_LINELIST ||
        s.topology == D3D_PRIMITIVE_TOPOLOGY_LINESTRIP)
        type = D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE;
    if (type != s.pipeline->topology_type)
        return problem("the primitive topology does not match the pipeline's topology type.");
    // The counts must be equal, so a spare target is refused as well: two bound with a pipeline
    // that writes one is an error. Equality also keeps the index into rtv_formats below within the
    // pipeline's targets.
    if (s.rtvs.size() != s.pipeline->render_targets)
        return problem(strf("%zu render targets are bound but the pipeline writes %u.",
                            s.rtvs.size(), s.pipeline->render_targets));
    for (std::size_t i = 0; i < s.rtvs.size(); ++i) {
        ResourceImpl* r = s.rtvs[i].resource;
        // A view may read its resource under another format, for example an sRGB view of a plain
        // one, and the pipeline has to match the view. The resource's own format counts when the
        // view has no description or leaves the format UNKNOWN.
        DXGI_FORMAT format = s.rtvs[i].has_view_desc && s.rtvs[i].rtv.Format != DXGI_FORMAT_UNKNOWN
                                 ? s.rtvs[i].rtv.Format
                                 : r->desc().Format;
        if (format != s.pipeline->rtv_formats[i])
            return problem(strf("render target %zu has format %d but the pipeline expects %d.", i,
                                format, s.pipeline->rtv_formats[i]));
        if (r->samples() != s.pipeline->samples)
            return problem(strf("render target %zu has %u samples but the pipeline expects %u.", i,
                                r->samples(), s.pipeline->samples));
    }
    // A pipeline may name a depth format with both tests off; it then needs no depth buffer.
    bool depth_used = s.pipeline->graphics.DepthStencilState.DepthEnable ||
                      s.pipeline->graphics.DepthStencilState.StencilEnable;
    if (s.dsv_set) {
        DXGI_FORMAT format = s.dsv.has_view_desc && s.dsv.dsv.Format != DXGI_FORMAT_UNKNOWN
                                 ? s.dsv.dsv.Format
                                 : s.dsv.resource->desc().Format;
        // A bound depth buffer must match the format the pipeline names. If the pipeline names
        // none, the buffer is tolerated as long as neither depth nor stencil is in use.
        if (s.pipeline->dsv_format != DXGI_FORMAT_UNKNOWN && format != s.pipeline->dsv_format)
            return problem("the depth buffer's format does not match the pipeline's.");
        if (s.pipeline->dsv_format == DXGI_FORMAT_UNKNOWN && depth_used)
            return problem("a depth buffer is bound but the pipeline has no depth format.");
        if (s.dsv.resource->samples() != s.pipeline->samples)
            return problem("the depth buffer's sample count does not match the pipeline's.");
    } else if (s.pipeline->dsv_format != DXGI_FORMAT_UNKNOWN && depth_used) {
        return problem("the pipeline tests depth but no depth buffer is bound.");
    }
    // A BufferLocation of 0 marks an empty slot, which is also what IASetVertexBuffers stores to
    // unbind one. The slot is compared with 16 first, so it cannot index past the array.
    for (const InputElement& e : s.pipeline->input_layout)
        if (e.slot >= 16 || s.vertex_buffers[e.slot].BufferLocation == 0)
            return problem(strf(
                "no vertex buffer is bound at slot %u, which the input layout reads.", e.slot));
    if (indexed && !s.index_buffer_set) return problem("no index buffer is set.");
    return true;
}

void CommandListImpl::record_draw(bool indexed, UINT count, UINT instances, UINT start,
                                  INT base_vertex, UINT start_instance) {
    // The draw takes its own copy of the graphics state, so later binding calls on the list cannot
    // change it. Note the order inside the braces: start_instance comes before base_vertex, the
    // reverse of the parameters.
    CmdDraw d{indexed,
              count,
              instances,
              start,
              start_instance,
              base_vertex,
              std::make_shared<BoundState>(graphics_)};
    recording_->commands.emplace_back(std::move(d));
}

// The test for an open list has to come first: validate_draw reports through fail(), which would
// count an error on a finished recording. `start` is the first vertex here, and the base vertex is
// 0 because no indices are read.
void CommandListImpl::DrawInstanced(UINT count, UINT instances, UINT start, UINT start_instance) {
    log_callf("DrawInstanced", "%u, %u, %u, %u", count, instances, start, start_instance);
    if (!writable("DrawInstanced") || !validate_draw("DrawInstanced", false)) return;
    record_draw(false, count, instances, start, 0, start_instance);
}

// Differs from DrawInstanced in that an index buffer is required, `start` counts indices, and
// base_vertex, which may be negative, is added to the indices read.
void CommandListImpl::DrawIndexedInstanced(UINT count, UINT instances, UINT start, INT base_vertex,
                                           UINT start_instance) {
    log_callf("DrawIndexedInstanced", "%u, %u, %u, %d, %u", count, instances, start, base_vertex,
              start_instance);
    if (!writable("DrawIndexedInstanced") || !validate_draw("DrawIndexedInstanced", true)) return;
    record_draw(true, count, instances, start, base_vertex, start_instance);
}

// The compute counterpart of validate_draw, with the checks in the same order but against compute_
// and compute_set_. Nothing set on the graphics side counts here, apart from the descriptor heaps,
// which both sides share.
void CommandListImpl::Dispatch(UINT x, UINT y, UINT z) {
    log_callf("Dispatch", "%u, %u, %u", x, y, z);
    if (!writable("Dispatch")) return;
    const BoundState& s = compute_;
    // graphics_pipeline_ is true when a graphics pipeline was set last, which displaces the
    // compute one on the platform.
    if (!s.pipeline || graphics_pipeline_)
        return fail("Dispatch: no compute pipeline state is set.");
    if (!s.root) return fail("Dispatch: no compute root signature is set.");
    if (s.pipeline->root_blob != s.root->blob)
        return fail("Dispatch: the pipeline state was created with another root signature than the "
                    "one set.");
    for (std::size_t i = 0; i < s.root->layout.parameters.size(); ++i)
        if (i >= compute_set_.size() || !compute_set_[i])
            return fail(strf(
                "Dispatch: root parameter %zu has not been set since the root signature was.", i));
    // The platform's limit per dimension: 65535 passes and 65536 does not. A count of zero is
    // accepted and recorded.
    if (x > 65535 || y > 65535 || z > 65535) return fail("Dispatch: a group count exceeds 65535.");
    recording_->commands.emplace_back(CmdDispatch{x, y, z, std::make_shared<BoundState>(compute_)});
}

// ---- Copies ----
void CommandListImpl::CopyBufferRegion(ID3D12Resource* dst, UINT64 dst_offset, ID3D12Resource* src,
                                       UINT64 src_offset, UINT64 bytes) {
    log_callf("CopyBufferRegion", "%llu bytes", static_cast<unsigned long long>(bytes));
    if (!writable("CopyBufferRegion")) return;
    ResourceImpl* d = as_resource(dst);
    ResourceImpl* s = as_resource(src);
    if (!d || !s || !d->is_buffer() || !s->is_buffer())
        return fail("CopyBufferRegion: both resources must be buffers.");
    // Written with subtractions because offset + bytes could wrap around in 64 bits. The offset
    // test comes first so that the difference cannot go below zero. In a buffer of 256 bytes,
    // offset 192 leaves room for 64 bytes; 65 are refused.
    if (dst_offset > d->desc().Width || bytes > d->desc().Width - dst_offset ||
        src_offset > s->desc().Width || bytes > s->desc().Width - src_offset)
        return fail("CopyBufferRegion: the region runs past the end of a buffer.");
    if (d->heap_type() == D3D12_HEAP_TYPE_UPLOAD)
        return fail("CopyBufferRegion: an UPLOAD buffer cannot be written by the GPU.");
    // The command stores bare pointers, so both buffers have to be held by the recording.
    use(d);
    use(s);
    recording_->commands.emplace_back(CmdCopyBuffer{d, dst_offset, s, src_offset, bytes});
}

// Checks one end of a texture copy, which is either a subresource of a texture or a footprint
// placed in a buffer. After a true result CopyTextureRegion may use the resource and index its
// layouts without further tests. `which` names the end in the messages.
bool CommandListImpl::check_location(const D3D12_TEXTURE_COPY_LOCATION* loc, const char* which) {
    if (!loc) {
        fail(strf("CopyTextureRegion: no %s location.", which));
        return false;
    }
    ResourceImpl* r = as_resource(loc->pResource);
    if (!r) {
        fail(strf("CopyTextureRegion: the %s is not a resource of this layer.", which));
        return false;
    }
    if (loc->Type == D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX) {
        // `states` has one entry per subresource, so its size is the limit for the index.
        if (r->is_buffer() || loc->SubresourceIndex >= r->states.size()) {
            fail(strf("CopyTextureRegion: the %s subresource does not exist.", which));
            return false;
        }
        if (r->samples() > 1) {
            fail("CopyTextureRegion: multisampled textures are resolved, not copied.");
            return false;
        }
        return true;
    }
    if (loc->Type != D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT || !r->is_buffer()) {
        fail(strf("CopyTextureRegion: a placed footprint %s must be a buffer.", which));
        return false;
    }
    const auto& fp = loc->PlacedFootprint;
    FormatInfo info = format_info(fp.Footprint.Format);
    // A format unknown to format_info has zero bytes per block. Refusing zero sizes here also
    // keeps the "- 1" in the size calculation below from wrapping.
    if (info.bytes_per_block == 0 || fp.Footprint.Width == 0 || fp.Footprint.Height == 0 ||
        fp.Footprint.Depth == 0) {
        fail(strf("CopyTextureRegion: the %s footprint is empty or of an unknown format.", which));
        return false;
    }
    if (fp.Offset % D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT != 0) {
        fail(strf("CopyTextureRegion: the %s footprint offset is not a multiple of 512.", which));
        return false;
    }
    if (fp.Footprint.RowPitch % D3D12_TEXTURE_DATA_PITCH_ALIGNMENT != 0) {
        fail(
            strf("CopyTextureRegion: the %s footprint row pitch is not a multiple of 256.", which));
        return false;
    }
    // Rows are counted in blocks, rounded up. A footprint of 10 x 10 texels with 4 x 4 blocks of
    // 16 bytes has (10 + 3) / 4 = 3 blocks per row, so 48 bytes, and 3 rows. With a block size of
    // 1 these are plain texels.
    UINT64 row =
        (fp.Footprint.Width + info.block_size - 1) / info.block_size * info.bytes_per_block;
    UINT64 rows = (fp.Footprint.Height + info.block_size - 1) / info.block_size;
    if (row > fp.Footprint.RowPitch) {
        fail(strf("CopyTextureRegion: the %s footprint row pitch is shorter than a row.", which));
        return false;
    }
    // The last row needs its own bytes and not a full pitch. Offset 512, pitch 256, three rows of
    // 48 bytes and depth 1 give 512 + 256 * 2 + 48 = 1072; counting three full pitches would
    // refuse a buffer that is large enough.
    UINT64 need = fp.Offset + fp.Footprint.RowPitch * (rows * fp.Footprint.Depth - 1) + row;
    if (need > r->desc().Width) {
        fail(strf("CopyTextureRegion: the %s footprint runs past the end of its buffer (%llu > "
                  "%llu bytes).",
                  which, static_cast<unsigned long long>(need),
                  static_cast<unsigned long long>(r->desc().Width)));
        return false;
    }
    return true;
}

void CommandListImpl::CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT x, UINT y,
                                        UINT z, const D3D12_TEXTURE_COPY_LOCATION* src,
                                        const D3D12_BOX* box) {
    log_callf("CopyTextureRegion", "%u, %u, %u", x, y, z);
    if (!writable("CopyTextureRegion")) return;
    // The destination is checked first, and a bad one hides problems of the source. Both resources
    // are known to be valid from here on.
    if (!check_location(dst, "destination") || !check_location(src, "source")) return;
    if (dst->Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT &&
        src->Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT)
        return fail("CopyTextureRegion: buffer-to-buffer copies go through CopyBufferRegion.");
    ResourceImpl* d = as_resource(dst->pResource);
    ResourceImpl* s = as_resource(src->pResource);
    if (d->heap_type() == D3D12_HEAP_TYPE_UPLOAD)
        return fail("CopyTextureRegion: an UPLOAD buffer cannot be written by the GPU.");
    // The extent copied: the box, or the whole source.
    auto extent = [](ResourceImpl* r, const D3D12_TEXTURE_COPY_LOCATION* loc, UINT& w, UINT& h) {
        if (loc->Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT) {
            w = loc->PlacedFootprint.Footprint.Width;
            h = loc->PlacedFootprint.Footprint.Height;
        } else {
            // The layout entry belongs to the named subresource, so a smaller mip is measured by
            // its own size and not by that of mip 0 in desc().
            const auto& fp = r->layout().layouts[loc->SubresourceIndex].Footprint;
            w = fp.Width;
            h = fp.Height;
        }
    };
    UINT sw = 0, sh = 0, dw = 0, dh = 0;
    extent(s, src, sw, sh);
    extent(d, dst, dw, dh);
    // Without a box the copy covers the source from 0, 0 to its full extent.
    UINT left = box ? box->left : 0, top = box ? box->top : 0;
    UINT right = box ? box->right : sw, bottom = box ? box->bottom : sh;
    // Must come before the subtractions below: a right edge left of the left one would wrap to a
    // huge width.
    if (box && (box->left >= box->right || box->top >= box->bottom || box->front >= box->back))
        return fail("CopyTextureRegion: the source box is empty.");
    if (right > sw || bottom > sh)
        return fail("CopyTextureRegion: the source box lies outside the source.");
    // Widened to 64 bits so that a large x or y cannot wrap past the test. A 64 texel wide box at
    // x = 200 ends at 264 and does not fit a destination 256 wide.
    if (static_cast<UINT64>(x) + (right - left) > dw ||
        static_cast<UINT64>(y) + (bottom - top) > dh || z != 0)
        return fail("CopyTextureRegion: the copy runs past the destination.");
    // A buffer has no texel format of its own, so for a footprint the format comes from the
    // footprint.
    DXGI_FORMAT sf = src->Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT
                         ? src->PlacedFootprint.Footprint.Format
                         : s->desc().Format;
    DXGI_FORMAT df = dst->Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT
                         ? dst->PlacedFootprint.Footprint.Format
                         : d->desc().Format;
    // Formats may differ as long as the block dimensions and bytes agree, so RGBA8 UNORM and its
    // sRGB variant can be copied into each other.
    if (format_info(sf).bytes_per_block != format_info(df).bytes_per_block ||
        format_info(sf).block_size != format_info(df).block_size)
        return fail("CopyTextureRegion: the two formats have different texel sizes.");
    UINT block = format_info(df).block_size;
    // With 4 x 4 blocks an x of 6 is refused, since 6 % 4 is 2. Just the starts are tested: the
    // right and bottom edges may end inside a block, as they do on mips whose size is no multiple
    // of 4.
    if (block > 1 && (x % block || y % block || left % block || top % block))
        return fail("CopyTextureRegion: block-compressed copies start on block boundaries.");
    use(d);
    use(s);
    // Both locations and the box are copied, so the caller's structures may go after the call. The
    // flag tells a missing box from the zeroed one stored in its place.
    CmdCopyTexture c{*dst, x, y, z, *src, box != nullptr, box ? *box : D3D12_BOX{}};
    recording_->commands.emplace_back(c);
}

void CommandListImpl::CopyResource(ID3D12Resource* dst, ID3D12Resource* src) {
    log_call("CopyResource");
    if (!writable("CopyResource")) return;
    ResourceImpl* d = as_resource(dst);
    ResourceImpl* s = as_resource(src);
    // The whole resource is copied, so source and destination must not be the same one.
    if (!d || !s || d == s)
        return fail("CopyResource: two different resources of this layer are needed.");
    // The copy takes no regions, so the shapes have to agree as they are. The formats themselves
    // are not compared here.
    if (d->size() != s->size() || d->desc().Dimension != s->desc().Dimension ||
        d->desc().Width != s->desc().Width || d->desc().Height != s->desc().Height ||
        d->desc().MipLevels != s->desc().MipLevels || d->samples() != s->samples())
        return fail("CopyResource: the resources differ in size or shape.");
    // carry_use later compares the pointers stored in this command with the back buffers, and
    // counts a full copy into the carried one as overwriting it.
    use(d);
    use(s);
    recording_->commands.emplace_back(CmdCopyResource{d, s});
}

void CommandListImpl::ResolveSubresource(ID3D12Resource* dst, UINT dst_sub, ID3D12Resource* src,
                                         UINT src_sub, DXGI_FORMAT format) {
    log_callf("ResolveSubresource", "%u <- %u, format %d", dst_sub, src_sub, format);
    if (!writable("ResolveSubresource")) return;
    ResourceImpl* d = as_resource(dst);
    ResourceImpl* s = as_resource(src);
    if (!d || !s || d->is_buffer() || s->is_buffer())
        return fail("ResolveSubresource: two textures are needed.");
    // A resolve goes from many samples to one: the source needs at least two, the destination
    // exactly one.
    if (s->samples() < 2) return fail("ResolveSubresource: the source is not multisampled.");
    if (d->samples() != 1) return fail("ResolveSubresource: the destination is multisampled.");
    // Has to precede the layout lookups below, which use both numbers as indices.
    if (dst_sub >= d->states.size() || src_sub >= s->states.size())
        return fail("ResolveSubresource: a subresource does not exist.");
    // The two subresources may sit at different mip levels, as long as their own sizes agree.
    const auto& dfp = d->layout().layouts[dst_sub].Footprint;
    const auto& sfp = s->layout().layouts[src_sub].Footprint;
    if (dfp.Width != sfp.Width || dfp.Height != sfp.Height)
        return fail("ResolveSubresource: the sizes differ.");
    // The format says how to read the samples, since the resources may be typeless. It has to fit
    // both in bytes per block; the names may differ.
    if (format_info(format).bytes_per_block != format_info(s->desc().Format).bytes_per_block ||
        format_info(format).bytes_per_block != format_info(d->desc().Format).bytes_per_block)
        return fail("ResolveSubresource: the format does not fit both resources.");
    use(d);
    use(s);
    recording_->commands.emplace_back(CmdResolve{d, dst_sub, s, src_sub, format});
}

// ---- Fixed-function state ----
void CommandListImpl::IASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology) {
    log_callf("IASetPrimitiveTopology", "%d", topology);
    if (!writable("IASetPrimitiveTopology")) return;
    // UNDEFINED is accepted here and refused at the next draw.
    graphics_.topology = topology;
}

void CommandListImpl::RSSetViewports(UINT count, const D3D12_VIEWPORT* v) {
    // The log line comes before the checks, so it tests count and pointer itself before reading
    // the first viewport. Calls on a closed list are logged as well.
    if (call_log_enabled() && count > 0 && v)
        log_callf("RSSetViewports", "%u: %g, %g, %g, %g, %g, %g", count, v[0].TopLeftX,
                  v[0].TopLeftY, v[0].Width, v[0].Height, v[0].MinDepth, v[0].MaxDepth);
    if (!writable("RSSetViewports")) return;
    if (count > 16 || (count && !v))
        return fail("RSSetViewports: at most 16 viewports, and not null.");
    // Replaces the whole list. A count of 0 empties it, and the next draw is refused until
    // viewports are set again.
    graphics_.viewports.assign(v, v + count);
}

void CommandListImpl::RSSetScissorRects(UINT count, const D3D12_RECT* r) {
    if (call_log_enabled() && count > 0 && r)
        log_callf("RSSetScissorRects", "%u: %d, %d, %d, %d", count, r[0].left, r[0].top, r[0].right,
                  r[0].bottom);
    if (!writable("RSSetScissorRects")) return;
    if (count > 16 || (count && !r))
        return fail("RSSetScissorRects: at most 16 rectangles, and not null.");
    // As with the viewports, earlier rectangles do not survive a shorter list. There is no scissor
    // to fall back on, so a draw with none is an error.
    graphics_.scissors.assign(r, r + count);
}

void CommandListImpl::OMSetBlendFactor(const FLOAT f[4]) {
    if (!writable("OMSetBlendFactor")) return;
    // A null factor means 1 in the four channels, the platform's default.
    for (int i = 0; i < 4; ++i) graphics_.blend_factor[i] = f ? f[i] : 1.0f;
}

void CommandListImpl::OMSetStencilRef(UINT ref) {
    if (!writable("OMSetStencilRef")) return;
    graphics_.stencil_ref = ref;
}

void CommandListImpl::SetPipelineState(ID3D12PipelineState* pipeline_state) {
    log_call("SetPipelineState");
    if (!writable("SetPipelineState")) return;
    auto* p = dynamic_cast<PipelineStateImpl*>(pipeline_state);
    if (!p) return fail("SetPipelineState: not a pipeline state of this layer.");
    // The recording holds one reference per pipeline however often a list switches between them,
    // matching the single release in ~RecordedList.
    if (std::find(recording_->pipelines.begin(), recording_->pipelines.end(), p) ==
        recording_->pipelines.end()) {
        p->add_internal();
        recording_->pipelines.push_back(p);
    }
    // The pipeline is stored on its own side and the other side keeps its last one. This flag
    // decides which of them counts, so after a compute pipeline a draw needs its graphics pipeline
    // set again.
    graphics_pipeline_ = !p->compute;
    (p->compute ? compute_ : graphics_).pipeline = p;
}

void CommandListImpl::ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) {
    // The text is built just when logging is on, to spare the string work in normal runs. The loop
    // tolerates a null array because the checks come later.
    if (call_log_enabled()) {
        std::string text;
        for (UINT i = 0; barriers && i < count; ++i) {
            const auto& b = barriers[i];
            if (!text.empty()) text += "; ";
            if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION)
                text += "transition " + states_text(b.Transition.StateBefore) + " -> " +
                        states_text(b.Transition.StateAfter);
            else
                text += b.Type == D3D12_RESOURCE_BARRIER_TYPE_UAV ? "uav" : "aliasing";
        }
        log_call("ResourceBarrier", text);
    }
    if (!writable("ResourceBarrier")) return;
    if (count == 0 || !barriers) return fail("ResourceBarrier: no barriers.");
    // Collected locally and recorded at the end, so one bad barrier drops the whole call.
    // References already taken for earlier barriers stay until the recording goes, which costs
    // nothing but memory.
    CmdBarrier cmd;
    for (UINT i = 0; i < count; ++i) {
        const D3D12_RESOURCE_BARRIER& b = barriers[i];
        if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION) {
            // StateBefore is not compared with a real state here: what state the resource is in
            // when the list runs depends on the lists submitted before it.
            ResourceImpl* r = as_resource(b.Transition.pResource);
            if (!r) return fail("ResourceBarrier: a transition without a resource of this layer.");
            if (b.Transition.StateBefore == b.Transition.StateAfter)
                return fail(strf("ResourceBarrier: a transition from %s to the same state.",
                                 states_text(b.Transition.StateBefore).c_str()));
            // The platform fixes the state of upload and readback resources when they are created.
            if (r->heap_type() != D3D12_HEAP_TYPE_DEFAULT)
                return fail(
                    "ResourceBarrier: resources in UPLOAD and READBACK heaps cannot change state.");
            if (b.Transition.Subresource != D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES &&
                b.Transition.Subresource >= r->states.size())
                return fail("ResourceBarrier: the subresource does not exist.");
            use(r);
        } else if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_UAV) {
            // A UAV barrier may name no resource, meaning all unordered accesses; use() ignores
            // the null.
            use(as_resource(b.UAV.pResource));
        } else if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_ALIASING) {
            // Committed resources never alias; nothing to do.
        } else {
            return fail("ResourceBarrier: unknown barrier type.");
        }
        cmd.barriers.push_back(b);
    }
    recording_->commands.emplace_back(std::move(cmd));
}

void CommandListImpl::SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) {
    log_callf("SetDescriptorHeaps", "%u", count);
    if (!writable("SetDescriptorHeaps")) return;
    // Slot 0 is for CBV_SRV_UAV and slot 1 for samplers. The bindings are replaced after the loop,
    // so a refused call leaves the old heaps in place, while a count of 0 unbinds both.
    HeapImpl* set[2] = {nullptr, nullptr};
    for (UINT i = 0; i < count; ++i) {
        auto* h = dynamic_cast<HeapImpl*>(heaps ? heaps[i] : nullptr);
        if (!h) return fail("SetDescriptorHeaps: not a descriptor heap of this layer.");
        if (!h->shader_visible())
            return fail("SetDescriptorHeaps: the heap is not shader-visible.");
        // Another heap type gets slot 0 for a moment, but the next test refuses it before the slot
        // is used.
        int slot = h->desc().Type == D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER ? 1 : 0;
        if (h->desc().Type != D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER &&
            h->desc().Type != D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV)
            return fail("SetDescriptorHeaps: only CBV_SRV_UAV and SAMPLER heaps can be set.");
        if (set[slot]) return fail("SetDescriptorHeaps: two heaps of one type.");
        set[slot] = h;
    }
    // Setting heaps replaces both bindings: a type not named is unbound.
    for (int i = 0; i < 2; ++i) graphics_.heaps[i] = compute_.heaps[i] = set[i];
}

// Shared by the compute and graphics setters; the flag selects the bound state and the matching
// list of parameters that have been set.
void CommandListImpl::set_root_signature(bool compute, ID3D12RootSignature* root_signature) {
    const char* method = compute ? "SetComputeRootSignature" : "SetGraphicsRootSignature";
    log_call(method);
    if (!writable(method)) return;
    auto* r = dynamic_cast<RootSignatureImpl*>(root_signature);
    if (!r) return fail(strf("%s: not a root signature of this layer.", method));
    BoundState& s = compute ? compute_ : graphics_;
    std::vector<bool>& set = compute ? compute_set_ : graphics_set_;
    // The search in the recording's list also covers a signature set again after ClearState, which
    // empties the binding but keeps the references.
    if (std::find(recording_->roots.begin(), recording_->roots.end(), r) ==
        recording_->roots.end()) {
        r->add_internal();
        recording_->roots.push_back(r);
    }
    if (s.root == r) return;  // the same signature keeps its arguments
    s.root = r;
    // Another signature may give the same index a different meaning, so the old arguments are
    // dropped and the parameters have to be set again before the next draw or dispatch.
    s.arguments.assign(r->layout.parameters.size(), RootArgument{});
    set.assign(r->layout.parameters.size(), false);
}

void CommandListImpl::SetComputeRootSignature(ID3D12RootSignature* r) {
    set_root_signature(true, r);
}
void CommandListImpl::SetGraphicsRootSignature(ID3D12RootSignature* r) {
    set_root_signature(false, r);
}

// The common path of the root argument setters. It checks the argument against the signature's
// parameter at `index`, stores it in the bound state, and marks it as set at the very end, so a
// refused argument changes neither. `offset` matters for constants alone.
void CommandListImpl::set_root_argument(bool compute, UINT index, RootArgument argument,
                                        UINT offset, const char* method) {
    if (!writable(method)) return;
    BoundState& s = compute ? compute_ : graphics_;
    std::vector<bool>& set = compute ? compute_set_ : graphics_set_;
    if (!s.root) return fail(strf("%s: no root signature is set.", method));
    if (index >= s.root->layout.parameters.size())
        return fail(strf("%s: root parameter %u does not exist (the signature has %zu).", method,
                         index, s.root->layout.parameters.size()));
    const RootParameter& p = s.root->layout.parameters[index];
    // Stays unset for a parameter type not listed below, which then matches none of the kinds the
    // setters pass.
    RootArgument::Kind want = RootArgument::unset;
    switch (p.type) {
    case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE:
        want = RootArgument::table;
        break;
    case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
        want = RootArgument::constants;
        break;
    case D3D12_ROOT_PARAMETER_TYPE_CBV:
        want = RootArgument::cbv;
        break;
    case D3D12_ROOT_PARAMETER_TYPE_SRV:
        want = RootArgument::srv;
        break;
    case D3D12_ROOT_PARAMETER_TYPE_UAV:
        want = RootArgument::uav;
        break;
    }
    if (argument.kind != want)
        return fail(strf("%s: root parameter %u is of another kind.", method, index));
    RootArgument& slot = s.arguments[index];
    if (argument.kind == RootArgument::constants) {
        // Summed in 64 bits so that a large offset cannot wrap. With 8 constants, two values at
        // offset 6 fit; three would end at 9 and are refused.
        if (static_cast<UINT64>(offset) + argument.values.size() > p.constants)
            return fail(strf("%s: constants %u to %zu run past the %u of root parameter %u.",
                             method, offset, offset + argument.values.size(), p.constants, index));
        slot.kind = RootArgument::constants;
        // Constants may arrive in pieces. Values set earlier are kept and gaps read as zero: 7 at
        // offset 2 of a new parameter with 4 constants gives 0, 0, 7, 0. One piece is enough to
        // mark the parameter as set.
        slot.values.resize(p.constants, 0);
        std::copy(argument.values.begin(), argument.values.end(), slot.values.begin() + offset);
    } else if (argument.kind == RootArgument::table) {
        // The first range decides for the table, because the platform does not allow samplers to
        // share a table with other descriptors.
        bool samplers =
            !p.ranges.empty() && p.ranges[0].RangeType == D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
        HeapImpl* heap = s.heaps[samplers ? 1 : 0];
        if (!heap)
            return fail(
                strf("%s: no %s heap is set.", method, samplers ? "sampler" : "CBV/SRV/UAV"));
        UINT first = 0;
        // `first` receives the table's position in its heap. The handle must lie in the heap bound
        // now, so SetDescriptorHeaps has to come before the tables.
        HeapImpl* found = heap_of_gpu_handle({argument.handle_or_address}, &first);
        if (found != heap)
            return fail(
                strf("%s: the table of root parameter %u lies outside the %s heap that is set.",
                     method, index, samplers ? "sampler" : "CBV/SRV/UAV"));
        // Finds how many descriptors the table covers. An appended range starts where the one
        // before it ended; an explicit offset moves the cursor. Ranges of 3 appended, 2 at offset
        // 10 and 1 appended move it to 3, 12 and 13, so the span is 13. The maximum is kept
        // because an explicit offset may also go backwards.
        UINT64 span = 0, cursor = 0;
        for (const auto& range : p.ranges) {
            if (range.OffsetInDescriptorsFromTableStart != D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND)
                cursor = range.OffsetInDescriptorsFromTableStart;
            // ~0u marks an unbounded range. Its real length is unknown here, so one descriptor is
            // required of it.
            cursor += range.NumDescriptors == ~0u ? 1 : range.NumDescriptors;
            span = std::max(span, cursor);
        }
        // A span of 13 starting at 60 ends at 73 and does not fit a heap of 64.
        if (first + span > heap->desc().NumDescriptors)
            return fail(strf("%s: the table of root parameter %u runs past the end of its heap.",
                             method, index));
        slot = argument;
    } else {
        UINT64 offset_in = 0;
        // A root view is a bare address without a length, so the test is that it falls inside a
        // live buffer. The recording then holds that buffer.
        ResourceImpl* r = resource_at_address(argument.handle_or_address, &offset_in);
        if (!r)
            return fail(strf("%s: the address of root parameter %u lies in no live buffer.", method,
                             index));
        use(r);
        slot = argument;
    }
    // Keeps the write below in range even if the flags are shorter than the signature.
    if (set.size() <= index) set.resize(index + 1, false);
    set[index] = true;
}

// This setter and the ones that follow pack their value into a RootArgument and leave the checks
// to set_root_argument. The first argument picks the side, and the method name passed along
// appears in its messages.
void CommandListImpl::SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE base) {
    log_callf("SetComputeRootDescriptorTable", "%u", index);
    set_root_argument(true, index, {RootArgument::table, base.ptr, {}}, 0,
                      "SetComputeRootDescriptorTable");
}
void CommandListImpl::SetGraphicsRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE base) {
    log_callf("SetGraphicsRootDescriptorTable", "%u", index);
    set_root_argument(false, index, {RootArgument::table, base.ptr, {}}, 0,
                      "SetGraphicsRootDescriptorTable");
}
// A single constant is a list of one value; `offset` is its position inside the parameter, counted
// in 32-bit values.
void CommandListImpl::SetComputeRoot32BitConstant(UINT index, UINT value, UINT offset) {
    log_callf("SetComputeRoot32BitConstant", "%u", index);
    set_root_argument(true, index, {RootArgument::constants, 0, {value}}, offset,
                      "SetComputeRoot32BitConstant");
}
void CommandListImpl::SetGraphicsRoot32BitConstant(UINT index, UINT value, UINT offset) {
    log_callf("SetGraphicsRoot32BitConstant", "%u", index);
    set_root_argument(false, index, {RootArgument::constants, 0, {value}}, offset,
                      "SetGraphicsRoot32BitConstant");
}
void CommandListImpl::SetComputeRoot32BitConstants(UINT index, UINT count, const void* values,
                                                   UINT offset) {
    log_callf("SetComputeRoot32BitConstants", "%u, %u, %u", index, count, offset);
    const UINT* v = static_cast<const UINT*>(values);
    // The values are copied during the call, so the caller's array may go afterwards. A null
    // pointer gives an empty list whatever `count` says, so nothing is read through it.
    set_root_argument(true, index,
                      {RootArgument::constants, 0, std::vector<UINT>(v, v + (v ? count : 0))},
                      offset, "SetComputeRoot32BitConstants");
}
void CommandListImpl::SetGraphicsRoot32BitConstants(UINT index, UINT count, const void* values,
                                                    UINT offset) {
    log_callf("SetGraphicsRoot32BitConstants", "%u, %u, %u", index, count, offset);
    const UINT* v = static_cast<const UINT*>(values);
    // The count is not compared with anything before the copy: `values` must hold that many 32-bit
    // values, and the limit of the parameter is tested afterwards.
    set_root_argument(false, index,
                      {RootArgument::constants, 0, std::vector<UINT>(v, v + (v ? count : 0))},
                      offset, "SetGraphicsRoot32BitConstants");
}
void CommandListImpl::SetComputeRootConstantBufferView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS a) {
    log_callf("SetComputeRootConstantBufferView", "%u", index);
    // The address fills the field that a table uses for its handle; the kind tells the two apart.
    set_root_argument(true, index, {RootArgument::cbv, a, {}}, 0,
                      "SetComputeRootConstantBufferView");
}
void CommandListImpl::SetGraphicsRootConstantBufferView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS a) {
    log_callf("SetGraphicsRootConstantBufferView", "%u", index);
    set_root_argument(false, index, {RootArgument::cbv, a, {}}, 0,
                      "SetGraphicsRootConstantBufferView");
}
// A root view needs no descriptor, so unlike a table it can be set without any heap bound.
void CommandListImpl::SetComputeRootShaderResourceView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS a) {
    set_root_argument(true, index, {RootArgument::srv, a, {}}, 0,
                      "SetComputeRootShaderResourceView");
}
void CommandListImpl::SetGraphicsRootShaderResourceView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS a) {
    set_root_argument(false, index, {RootArgument::srv, a, {}}, 0,
                      "SetGraphicsRootShaderResourceView");
}
// The resource found at the address is held by the recording just as for the read-only views; its
// state is not looked at here.
void CommandListImpl::SetComputeRootUnorderedAccessView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS a) {
    set_root_argument(true, index, {RootArgument::uav, a, {}}, 0,
                      "SetComputeRootUnorderedAccessView");
}
void CommandListImpl::SetGraphicsRootUnorderedAccessView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS a) {
    set_root_argument(false, index, {RootArgument::uav, a, {}}, 0,
                      "SetGraphicsRootUnorderedAccessView");
}

void CommandListImpl::IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) {
    log_call("IASetIndexBuffer");
    if (!writable("IASetIndexBuffer")) return;
    // Null unbinds the buffer. Plain draws go on working, and indexed ones are refused until a
    // view is set.
    if (!view) {
        graphics_.index_buffer_set = false;
        return;
    }
    if (view->Format != DXGI_FORMAT_R16_UINT && view->Format != DXGI_FORMAT_R32_UINT)
        return fail("IASetIndexBuffer: the format must be R16_UINT or R32_UINT.");
    UINT64 offset = 0;
    ResourceImpl* r = resource_at_address(view->BufferLocation, &offset);
    // `offset` is where the view starts within its buffer. In a buffer of 1024 bytes, a view
    // starting at 1000 may have 24 bytes; 32 would end at 1032 and are refused.
    if (!r || offset + view->SizeInBytes > r->desc().Width)
        return fail("IASetIndexBuffer: the view lies outside every live buffer.");
    use(r);
    graphics_.index_buffer = *view;
    graphics_.index_buffer_set = true;
}

void CommandListImpl::IASetVertexBuffers(UINT start, UINT count,
                                         const D3D12_VERTEX_BUFFER_VIEW* views) {
    log_callf("IASetVertexBuffers", "%u, %u", start, count);
    if (!writable("IASetVertexBuffers")) return;
    // Widened so that a large start cannot wrap. Start 14 with two buffers reaches slot 15 and
    // passes; three would need slot 16.
    if (start + static_cast<UINT64>(count) > 16)
        return fail("IASetVertexBuffers: slots run past 16.");
    for (UINT i = 0; i < count; ++i) {
        // A null array unbinds the slots by storing zeroed views, and a single view with address 0
        // does the same for its slot. validate_draw objects if the pipeline reads such a slot.
        D3D12_VERTEX_BUFFER_VIEW v = views ? views[i] : D3D12_VERTEX_BUFFER_VIEW{};
        if (v.BufferLocation != 0) {
            UINT64 offset = 0;
            ResourceImpl* r = resource_at_address(v.BufferLocation, &offset);
            if (!r || offset + v.SizeInBytes > r->desc().Width)
                return fail(
                    strf("IASetVertexBuffers: the view of slot %u lies outside every live buffer.",
                         start + i));
            use(r);
        }
        // Stored slot by slot, so a bad view leaves the slots before it changed. The error counted
        // for it makes Close fail in any case.
        graphics_.vertex_buffers[start + i] = v;
    }
}

void CommandListImpl::OMSetRenderTargets(UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE* rtvs,
                                         BOOL single_range,
                                         const D3D12_CPU_DESCRIPTOR_HANDLE* dsv) {
    log_callf("OMSetRenderTargets", "%u%s", count, dsv ? ", depth" : "");
    if (!writable("OMSetRenderTargets")) return;
    // No colour targets with a null array is valid and serves passes that write depth alone.
    if (count > 8 || (count && !rtvs))
        return fail("OMSetRenderTargets: at most 8 render targets, and not null.");
    // Filled first and moved into the state at the end, so a bad handle leaves the earlier targets
    // bound.
    std::vector<Descriptor> bound;
    for (UINT i = 0; i < count; ++i) {
        // With single_range just rtvs[0] is read, and the views follow each other in the heap:
        // target 2 lies two increments after it. Otherwise the array holds one handle per target.
        D3D12_CPU_DESCRIPTOR_HANDLE h =
            single_range
                ? D3D12_CPU_DESCRIPTOR_HANDLE{rtvs[0].ptr + i * descriptor_increment(
                                                                    D3D12_DESCRIPTOR_HEAP_TYPE_RTV)}
                : rtvs[i];
        Descriptor d;
        // The descriptor is copied out of its heap now, so the application may overwrite that heap
        // entry once the call returns.
        if (!read_descriptor(h, d) || d.kind != DescriptorKind::rtv)
            return fail(
                strf("OMSetRenderTargets: render target %u is not a render-target view.", i));
        // A descriptor can outlive the resource it views, so the resource is looked up again
        // before its pointer is kept. From then on the recording holds it, and validate_draw can
        // read it without a test.
        d.resource = live_resource(d);
        if (!d.resource)
            return fail(strf("OMSetRenderTargets: render target %u views a released resource.", i));
        use(d.resource);
        bound.push_back(d);
    }
    Descriptor depth;
    if (dsv) {
        if (!read_descriptor(*dsv, depth) || depth.kind != DescriptorKind::dsv)
            return fail("OMSetRenderTargets: the depth handle is not a depth-stencil view.");
        depth.resource = live_resource(depth);
        if (!depth.resource)
            return fail("OMSetRenderTargets: the depth view's resource was released.");
        use(depth.resource);
    }
    // Colour and depth targets are replaced together: a call without a depth handle unbinds the
    // earlier depth buffer, and dsv_set says whether `dsv` means anything.
    graphics_.rtvs = std::move(bound);
    graphics_.dsv_set = dsv != nullptr;
    graphics_.dsv = depth;
}

void CommandListImpl::ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE dsv,
                                            D3D12_CLEAR_FLAGS flags, FLOAT depth, UINT8 stencil,
                                            UINT rect_count, const D3D12_RECT* rects) {
    log_callf("ClearDepthStencilView", "flags %d, %g", flags, depth);
    if (!writable("ClearDepthStencilView")) return;
    Descriptor d;
    // The view is read from the handle and need not be bound, so a clear works before
    // OMSetRenderTargets and without a pipeline.
    if (!read_descriptor(dsv, d) || d.kind != DescriptorKind::dsv)
        return fail("ClearDepthStencilView: the handle is not a depth-stencil view.");
    d.resource = live_resource(d);
    if (!d.resource) return fail("ClearDepthStencilView: the view's resource was released.");
    use(d.resource);
    CmdClearDsv c{d, flags, depth, stencil, {}};
    // An empty list stands for the whole view, which is what a null pointer or a count of 0 gives.
    if (rects && rect_count) c.rects.assign(rects, rects + rect_count);
    recording_->commands.emplace_back(std::move(c));
}

void CommandListImpl::ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE rtv, const FLOAT colour[4],
                                            UINT rect_count, const D3D12_RECT* rects) {
    // Logged before the null check below, hence the test of its own.
    if (colour)
        log_callf("ClearRenderTargetView", "%g, %g, %g, %g", colour[0], colour[1], colour[2],
                  colour[3]);
    if (!writable("ClearRenderTargetView")) return;
    if (!colour) return fail("ClearRenderTargetView: no colour.");
    Descriptor d;
    if (!read_descriptor(rtv, d) || d.kind != DescriptorKind::rtv)
        return fail("ClearRenderTargetView: the handle is not a render-target view.");
    d.resource = live_resource(d);
    if (!d.resource) return fail("ClearRenderTargetView: the view's resource was released.");
    use(d.resource);
    // The four values are copied, so the caller's array is not needed after the call.
    CmdClearRtv c{d, {colour[0], colour[1], colour[2], colour[3]}, {}};
    // The list must stay empty for a full clear: carry_use takes an empty one as overwriting a
    // back buffer with a single subresource, and one with rectangles as still needing the old
    // contents.
    if (rects && rect_count) c.rects.assign(rects, rects + rect_count);
    recording_->commands.emplace_back(std::move(c));
}

}  // namespace tv::d3d12_layer::detail
