// carry.cpp: whether a list needs the back buffer a present carried the shown frame into, or
// overwrites it before anything reads it.
#include "backends/d3d12/platform/layer_internal.h"

namespace tv::d3d12_layer::detail {
namespace {

bool single_subresource(const ResourceImpl& r) {
    const D3D12_RESOURCE_DESC& d = r.desc();
    return d.MipLevels <= 1 && d.DepthOrArraySize <= 1 && r.samples() == 1;
}

ResourceImpl* copied_resource(const D3D12_TEXTURE_COPY_LOCATION& at) {
    return as_resource(at.pResource);
}

}  // namespace

CarryUse carry_use(const RecordedList& list, const ResourceImpl* from, const ResourceImpl* to) {
    for (const Command& c : list.commands) {
        // Barriers change no contents, and buffer copies touch no image.
        if (std::holds_alternative<CmdBarrier>(c) || std::holds_alternative<CmdCopyBuffer>(c))
            continue;
        if (const auto* clear = std::get_if<CmdClearRtv>(&c)) {
            const ResourceImpl* r = live_resource(clear->view);
            if (r == to)
                return clear->rects.empty() && single_subresource(*to) ? CarryUse::overwritten
                                                                       : CarryUse::needed;
            if (r == from) return CarryUse::needed;
            continue;
        }
        if (const auto* copy = std::get_if<CmdCopyResource>(&c)) {
            if (copy->dst == to && copy->src != to) return CarryUse::overwritten;
            if (copy->dst == from || copy->src == to) return CarryUse::needed;
            continue;
        }
        if (const auto* copy = std::get_if<CmdCopyTexture>(&c)) {
            const ResourceImpl* dst = copied_resource(copy->dst);
            const ResourceImpl* src = copied_resource(copy->src);
            if (dst == to || dst == from || src == to) return CarryUse::needed;
            continue;
        }
        if (const auto* resolve = std::get_if<CmdResolve>(&c)) {
            if (resolve->dst == to || resolve->dst == from || resolve->src == to)
                return CarryUse::needed;
            continue;
        }
        // Draws and dispatches may read anything their descriptors name.
        return CarryUse::needed;
    }
    return CarryUse::untouched;
}

}  // namespace tv::d3d12_layer::detail
