// validator.cpp: resource states on the GPU timeline. Every list that runs is checked against
// the states its resources are really in, barriers move them, and implicit promotion and decay
// follow the platform's rules for COMMON.
#include "backends/d3d12/platform/layer_internal.h"

namespace tv::d3d12_layer::detail {
namespace {

// COMMON is zero and so counts as read-only. A combined state counts only if none of its bits is a
// write: COPY_SOURCE with PIXEL_SHADER_RESOURCE passes, while any mix holding RENDER_TARGET does
// not.
bool read_only(D3D12_RESOURCE_STATES s) {
    unsigned writes = D3D12_RESOURCE_STATE_RENDER_TARGET | D3D12_RESOURCE_STATE_UNORDERED_ACCESS |
                      D3D12_RESOURCE_STATE_DEPTH_WRITE | D3D12_RESOURCE_STATE_COPY_DEST |
                      D3D12_RESOURCE_STATE_RESOLVE_DEST | D3D12_RESOURCE_STATE_STREAM_OUT;
    return (static_cast<unsigned>(s) & writes) == 0;
}

// Whether a resource in COMMON may enter `state` without a barrier.
bool promotable(const ResourceImpl& r, D3D12_RESOURCE_STATES state) {
    // Buffers and simultaneous-access textures may be promoted to any state, so the bit mask below
    // matters only for other textures.
    if (r.is_buffer() || (r.desc().Flags & D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS))
        return true;
    // Each bit of the wanted state must be in this mask. RENDER_TARGET, for example, leaves a bit
    // over after masking, so such a texture needs a real barrier before it is drawn to.
    unsigned allowed = D3D12_RESOURCE_STATE_COPY_DEST | D3D12_RESOURCE_STATE_COPY_SOURCE |
                       D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE |
                       D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    return !format_info(r.desc().Format).depth && (static_cast<unsigned>(state) & ~allowed) == 0;
}

// Checks one subresource, or all of them, against the state a command needs, and reports a
// mismatch under the command's name in `what`. It is not a pure check: a promotion is written back
// to the resource, so later commands see the new state. A mismatch leaves the state as it was. A
// null resource is skipped, which lets callers pass on empty views and failed lookups.
void require(ResourceImpl* r, UINT sub, D3D12_RESOURCE_STATES needed, const char* what) {
    if (!r) return;
    auto check = [&](UINT i) {
        D3D12_RESOURCE_STATES& s = r->states[i];
        // All the needed bits must be present, but extra ones do no harm: a buffer in GENERIC_READ
        // satisfies a need for INDEX_BUFFER, since that bit is part of the combination.
        if ((static_cast<unsigned>(s) & static_cast<unsigned>(needed)) ==
            static_cast<unsigned>(needed))
            return;
        if (s == D3D12_RESOURCE_STATE_COMMON && promotable(*r, needed)) {
            s = needed;
            // Remembers that no barrier put the subresource in this state; decay_states uses the
            // flag to decide whether a texture returns to COMMON.
            r->promoted[i] = true;
            return;
        }
        reportf("%s: the %s is in state %s but must be in %s (subresource %u).", what,
                r->is_back_buffer ? "back buffer"
                : r->is_buffer()  ? "buffer"
                                  : "texture",
                states_text(s).c_str(), states_text(needed).c_str(), i);
    };
    if (sub == D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES) {
        for (UINT i = 0; i < r->states.size(); ++i) check(i);
    } else if (sub < r->states.size()) {
        // An index past the last subresource is ignored here without a report.
        check(sub);
    }
}

ResourceImpl* buffer_at(D3D12_GPU_VIRTUAL_ADDRESS address) {
    return resource_at_address(address, nullptr);
}

// Root CBVs and UAVs are bare addresses, so the buffer behind each has to be looked up before its
// state can be checked. A buffer has a single subresource, hence index 0. Arguments of other kinds
// are passed over.
void check_root_buffers(const BoundState& s, const char* what) {
    if (!s.root) return;
    for (std::size_t i = 0; i < s.arguments.size(); ++i) {
        const RootArgument& a = s.arguments[i];
        if (a.kind == RootArgument::cbv)
            require(buffer_at(a.handle_or_address), 0,
                    D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER, what);
        else if (a.kind == RootArgument::uav)
            require(buffer_at(a.handle_or_address), 0, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, what);
    }
}

// Every descriptor a bound table hands the shaders must still view a live resource: a texture
// released while a recorded draw samples it is a use after free on a real GPU.
void check_tables(const BoundState& s, const char* what) {
    if (!s.root) return;
    const auto& parameters = s.root->layout.parameters;
    // Argument i belongs to parameter i of the root signature, so the loop stops at the shorter of
    // the two lists.
    for (std::size_t i = 0; i < s.arguments.size() && i < parameters.size(); ++i) {
        const RootArgument& a = s.arguments[i];
        if (a.kind != RootArgument::table) continue;
        UINT base = 0;
        HeapImpl* heap = heap_of_gpu_handle({a.handle_or_address}, &base);
        if (!heap) continue;
        std::lock_guard<std::mutex> lock(heap->mutex);
        UINT next = 0;
        // Finds where each range starts in the table. With ranges of 3 and 2 descriptors both
        // marked APPEND, then 1 at offset 10, the starts are 0, 3 and 10, and another APPEND range
        // would start at 11.
        for (const D3D12_DESCRIPTOR_RANGE& range : parameters[i].ranges) {
            UINT start =
                range.OffsetInDescriptorsFromTableStart == D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND
                    ? next
                    : range.OffsetInDescriptorsFromTableStart;
            // Unbounded ranges reach to the heap's end; what the shader reads of them is unknown.
            UINT count = range.NumDescriptors == ~0u ? 0 : range.NumDescriptors;
            // Updated before the sampler test, so that a skipped range still moves the start of an
            // appended one after it. Samplers view no resource and have nothing to check.
            next = start + count;
            if (range.RangeType == D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER) continue;
            for (UINT k = 0; k < count; ++k) {
                // Widened before adding, so a large base and offset cannot wrap around in 32 bits
                // and pass the bounds test below.
                std::size_t index = static_cast<std::size_t>(base) + start + k;
                if (index >= heap->descriptors.size()) break;
                const Descriptor& d = heap->descriptors[index];
                if (d.resource && !live_resource(d))
                    reportf("%s: descriptor %zu of the table of root parameter %zu views a "
                            "resource that was released.",
                            what, index, i);
            }
        }
    }
}

// Visitor with one overload for each kind of recorded command. It holds no data: the states live
// in the resources, so what one command changes is what the next is checked against.
struct Checker {
    void operator()(const CmdBarrier& c) const {
        for (const D3D12_RESOURCE_BARRIER& b : c.barriers) {
            // UAV and aliasing barriers name no before and after states, so they leave the tracked
            // ones alone.
            if (b.Type != D3D12_RESOURCE_BARRIER_TYPE_TRANSITION) continue;
            ResourceImpl* r = as_resource(b.Transition.pResource);
            UINT first = b.Transition.Subresource, last = first;
            // `last` is inclusive: a texture with 4 subresources gives 0 to 3, and a single index
            // gives a range of one.
            if (first == D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES) {
                first = 0;
                last = static_cast<UINT>(r->states.size()) - 1;
            }
            for (UINT i = first; i <= last; ++i) {
                if (r->states[i] != b.Transition.StateBefore)
                    reportf("ResourceBarrier: the %s is in state %s, not %s as the transition to "
                            "%s says "
                            "(subresource %u).",
                            r->is_back_buffer ? "back buffer"
                            : r->is_buffer()  ? "buffer"
                                              : "texture",
                            states_text(r->states[i]).c_str(),
                            states_text(b.Transition.StateBefore).c_str(),
                            states_text(b.Transition.StateAfter).c_str(), i);
                // The state moves even after a mismatch was reported, so the commands that follow
                // are judged by what the list declared and one wrong StateBefore does not set off
                // a chain of reports.
                r->states[i] = b.Transition.StateAfter;
                // A state entered by a barrier is no promotion, so an ordinary texture keeps it
                // when the list ends.
                r->promoted[i] = false;
            }
        }
    }
    void operator()(const CmdCopyBuffer& c) const {
        require(c.dst, 0, D3D12_RESOURCE_STATE_COPY_DEST, "CopyBufferRegion");
        require(c.src, 0, D3D12_RESOURCE_STATE_COPY_SOURCE, "CopyBufferRegion");
    }
    void operator()(const CmdCopyTexture& c) const {
        // A location that is not a subresource index is a placed footprint in a buffer, whose only
        // subresource is 0.
        auto sub = [](const D3D12_TEXTURE_COPY_LOCATION& l) {
            return l.Type == D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX ? l.SubresourceIndex : 0u;
        };
        require(as_resource(c.dst.pResource), sub(c.dst), D3D12_RESOURCE_STATE_COPY_DEST,
                "CopyTextureRegion");
        require(as_resource(c.src.pResource), sub(c.src), D3D12_RESOURCE_STATE_COPY_SOURCE,
                "CopyTextureRegion");
    }
    void operator()(const CmdCopyResource& c) const {
        require(c.dst, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COPY_DEST,
                "CopyResource");
        require(c.src, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COPY_SOURCE,
                "CopyResource");
    }
    void operator()(const CmdResolve& c) const {
        require(c.dst, c.dst_subresource, D3D12_RESOURCE_STATE_RESOLVE_DEST, "ResolveSubresource");
        require(c.src, c.src_subresource, D3D12_RESOURCE_STATE_RESOLVE_SOURCE,
                "ResolveSubresource");
    }
    void operator()(const CmdClearRtv& c) const {
        require(c.view.resource, view_subresource(c.view), D3D12_RESOURCE_STATE_RENDER_TARGET,
                "ClearRenderTargetView");
    }
    void operator()(const CmdClearDsv& c) const {
        require(c.view.resource, view_subresource(c.view), D3D12_RESOURCE_STATE_DEPTH_WRITE,
                "ClearDepthStencilView");
    }
    void operator()(const CmdDraw& c) const {
        const BoundState& s = *c.state;
        const char* what = c.indexed ? "DrawIndexedInstanced" : "DrawInstanced";
        for (const Descriptor& d : s.rtvs)
            require(d.resource, view_subresource(d), D3D12_RESOURCE_STATE_RENDER_TARGET, what);
        if (s.dsv_set) {
            // Depth is written only if the pipeline both enables the depth test and has the full
            // write mask. A draw that does not write accepts the subresource in DEPTH_READ as well
            // as in DEPTH_WRITE; one that writes needs DEPTH_WRITE.
            bool writes =
                s.pipeline && s.pipeline->graphics.DepthStencilState.DepthEnable &&
                s.pipeline->graphics.DepthStencilState.DepthWriteMask == D3D12_DEPTH_WRITE_MASK_ALL;
            D3D12_RESOURCE_STATES st = s.dsv.resource->states[view_subresource(s.dsv)];
            if (writes || st != D3D12_RESOURCE_STATE_DEPTH_READ)
                require(s.dsv.resource, view_subresource(s.dsv), D3D12_RESOURCE_STATE_DEPTH_WRITE,
                        what);
        }
        // A zero address marks a vertex buffer slot with nothing bound, so it is skipped.
        for (const D3D12_VERTEX_BUFFER_VIEW& v : s.vertex_buffers)
            if (v.BufferLocation)
                require(buffer_at(v.BufferLocation), 0,
                        D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER, what);
        if (c.indexed && s.index_buffer_set)
            require(buffer_at(s.index_buffer.BufferLocation), 0, D3D12_RESOURCE_STATE_INDEX_BUFFER,
                    what);
        check_root_buffers(s, what);
        check_tables(s, what);
    }
    void operator()(const CmdDispatch& c) const {
        check_root_buffers(*c.state, "Dispatch");
        check_tables(*c.state, "Dispatch");
    }
};

}  // namespace

// Gives the subresource whose state stands for a render target or depth view. Subresources are
// numbered by mip first, so in the first array slice the mip slice is itself the index: mip 2
// gives 2. A view without a description, or of another dimension, gives 0.
UINT view_subresource(const Descriptor& d) {
    if (!d.has_view_desc) return 0;
    if (d.kind == DescriptorKind::rtv && d.rtv.ViewDimension == D3D12_RTV_DIMENSION_TEXTURE2D)
        return d.rtv.Texture2D.MipSlice;
    if (d.kind == DescriptorKind::dsv && d.dsv.ViewDimension == D3D12_DSV_DIMENSION_TEXTURE2D)
        return d.dsv.Texture2D.MipSlice;
    return 0;
}

// Commands are visited in recorded order, which matters because barriers and promotions change the
// states that later commands are checked against. The promoted flags left behind are what
// decay_states reads.
void validate_states(const RecordedList& list) {
    for (const Command& c : list.commands) std::visit(Checker{}, c);
}

// Returns resources to COMMON by the implicit decay rules, going by the states and promoted flags
// that checking the list left on them.
void decay_states(const RecordedList& list) {
    for (ResourceImpl* r : list.resources) {
        // Resources in upload and readback heaps keep the fixed state they were created in, so
        // they never decay.
        if (r->heap_type() != D3D12_HEAP_TYPE_DEFAULT) continue;
        for (std::size_t i = 0; i < r->states.size(); ++i) {
            // Buffers and simultaneous-access textures decay from any state. Another texture does
            // so only from a read state it was promoted to: one promoted to PIXEL_SHADER_RESOURCE
            // goes back to COMMON, while one promoted to COPY_DEST stays there, and so does one
            // that a barrier moved.
            bool decays = r->is_buffer() ||
                          (r->desc().Flags & D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS) ||
                          (r->promoted[i] && read_only(r->states[i]));
            if (decays) r->states[i] = D3D12_RESOURCE_STATE_COMMON;
            // Cleared even where nothing decayed: a texture left in COPY_DEST is from now on
            // treated as if a barrier had put it there.
            r->promoted[i] = false;
        }
    }
}

}  // namespace tv::d3d12_layer::detail
