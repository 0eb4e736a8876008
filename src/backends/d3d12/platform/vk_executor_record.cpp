// vk_executor_record.cpp: recorded commands as Vulkan commands: barriers as memory barriers,
// bound render targets as rendering scopes, clears, copies through footprints, resolves, draws
// and dispatches with their descriptor tables as descriptor sets.
#include "backends/d3d12/platform/vk_executor_record.h"

#include <algorithm>
#include <cstring>

namespace tv::d3d12_layer::detail::vk {
namespace {

// The parts of the given rectangles inside the extent; the whole extent when none are given.
std::vector<VkClearRect> clear_rects(const std::vector<D3D12_RECT>& given, VkExtent2D extent) {
    // An empty result with a non-empty input means each given rectangle lay outside the extent or
    // had no area; the callers then record no clear.
    std::vector<VkClearRect> rects;
    for (const D3D12_RECT& a : given) {
        // Clipping keeps the part inside the target. With an extent of 100 by 50, the rectangle
        // from (-10, -10) to (20, 80) becomes origin (0, 0), size 20 by 50.
        LONG x0 = std::max<LONG>(0, a.left), y0 = std::max<LONG>(0, a.top);
        LONG x1 = std::min<LONG>(static_cast<LONG>(extent.width), a.right);
        LONG y1 = std::min<LONG>(static_cast<LONG>(extent.height), a.bottom);
        // Empty and inverted rectangles are dropped here. Vulkan does not accept a clear rectangle
        // of zero size, and the casts below would turn a negative size into a huge one.
        if (x1 > x0 && y1 > y0)
            rects.push_back(
                {{{x0, y0},
                  {static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}},
                 0,
                 1});
    }
    // This tests the input and not the result: rectangles that were given but clipped away must
    // clear nothing, not the whole target.
    if (given.empty()) rects.push_back({{{0, 0}, extent}, 0, 1});
    return rects;
}

// Compares by pointer in a linear search. The lists it serves are emptied at each full barrier,
// which keeps them to one run of copies.
bool contains(const std::vector<ResourceImpl*>& v, ResourceImpl* r) {
    return std::find(v.begin(), v.end(), r) != v.end();
}

// Each level halves the size, rounding down but never below one: a 256 by 4 image has 32 by 1
// texels at level 3.
VkExtent2D mip_extent(const ImageObject& img, UINT level) {
    return {std::max(1u, img.extent.width >> level), std::max(1u, img.extent.height >> level)};
}

// The mip level a render target or depth view selects. A descriptor without a view description, or
// with another view dimension, gives level 0.
UINT rtv_mip(const Descriptor& d) {
    if (d.has_view_desc && d.kind == DescriptorKind::rtv &&
        d.rtv.ViewDimension == D3D12_RTV_DIMENSION_TEXTURE2D)
        return d.rtv.Texture2D.MipSlice;
    if (d.has_view_desc && d.kind == DescriptorKind::dsv &&
        d.dsv.ViewDimension == D3D12_DSV_DIMENSION_TEXTURE2D)
        return d.dsv.Texture2D.MipSlice;
    return 0;
}

// Topologies without a case of their own are drawn as triangle lists. The pipeline takes this
// value as dynamic state in prepare_draw.
VkPrimitiveTopology topology(D3D12_PRIMITIVE_TOPOLOGY t) {
    switch (t) {
    case D3D_PRIMITIVE_TOPOLOGY_POINTLIST:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case D3D_PRIMITIVE_TOPOLOGY_LINELIST:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case D3D_PRIMITIVE_TOPOLOGY_LINESTRIP:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    default:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
}

// Splits a Direct3D subresource index, which counts the levels of one layer before the next layer.
// With 5 levels, subresource 12 is level 2 of layer 2. An image that has depth is addressed by its
// depth aspect alone, because copies between images and buffers take one aspect at a time.
VkImageSubresourceLayers layers_of(const ImageObject& img, UINT subresource) {
    VkImageAspectFlags aspect = img.aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                       : VK_IMAGE_ASPECT_COLOR_BIT;
    return {aspect, subresource % img.levels, subresource / img.levels, 1};
}

// A buffer has no texel format of its own, so a placed footprint supplies it; otherwise the
// resource's description does.
DXGI_FORMAT location_format(const D3D12_TEXTURE_COPY_LOCATION& l) {
    return l.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT
               ? l.PlacedFootprint.Footprint.Format
               : as_resource(l.pResource)->desc().Format;
}

}  // namespace

// Moves the recording into a phase and adds a full barrier when the new work could conflict with
// what came before. Work outside rendering calls it before its own commands. Only transfers name
// their resources; for render and compute work the change of phase alone decides.
void Recorder::enter(Phase phase, std::initializer_list<ResourceImpl*> reads,
                     std::initializer_list<ResourceImpl*> writes) {
    // Transfers and dispatches are not allowed inside a rendering scope, and waiting clears must
    // land before work that may read the target. flush_clears calls back into this method, so
    // phase_ may be transfer afterwards; that is why it is examined only below.
    if (phase != Phase::render) {
        end_scope();
        flush_clears();
    }
    // A change of phase needs a barrier, except from none, where nothing is outstanding. Two
    // dispatches in a row get none here; a recorded CmdBarrier separates them if the application
    // asked for it.
    bool need = phase_ != Phase::none && phase_ != phase;
    if (!need && phase == Phase::transfer) {
        // Within a run of transfers only real hazards cost a barrier: writing what the run has
        // read or written, or reading what it has written. Copying A to B and then A to C needs
        // none; a following copy from B to D does, since B was written in this run.
        for (ResourceImpl* w : writes)
            need = need || contains(run_writes_, w) || contains(run_reads_, w);
        for (ResourceImpl* r : reads) need = need || contains(run_writes_, r);
    }
    if (need) {
        full_barrier(cmd_);
        run_reads_.clear();
        run_writes_.clear();
    }
    // Added after the check, so a command is not compared with itself, and after the clearing
    // above, so it opens the new run.
    if (phase == Phase::transfer) {
        run_reads_.insert(run_reads_.end(), reads.begin(), reads.end());
        run_writes_.insert(run_writes_.end(), writes.begin(), writes.end());
    }
    phase_ = phase;
}

// Hands the commands so far to the device and goes on in a new command buffer, returning true when
// it did. The caller must then prepare its draw again, because bindings and dynamic state do not
// carry over between command buffers.
bool Recorder::split_if_full() {
    if (!ex_.dev->cpu || piece_used_ < piece_vertices) return false;
    // Lavapipe bins a whole submission before it rasterises it: long ones cost memory that the C
    // allocator hands back and faults in again every frame, and keep its rasteriser idle.
    end_scope();
    // The waiting clears belong to work recorded before the split, so they go into the old command
    // buffer.
    flush_clears();
    ex_.submit_and_continue();
    // The executor has another command buffer now; recording through the old handle would write
    // into one already submitted.
    cmd_ = ex_.cmd;
    phase_ = Phase::none;
    run_reads_.clear();
    run_writes_.clear();
    // These members mirror what is bound in the command buffer. Left as they were, the next draw
    // would skip binds that the new buffer has never seen.
    bound_pipeline_ = VK_NULL_HANDLE;
    set_layout_ = VK_NULL_HANDLE;
    last_resolved_.clear();
    piece_used_ = 0;
    return true;
}

// Queues a clear of a whole view instead of recording it, so that begin_scope can turn it into a
// load operation. At most one entry is kept for each view and kind: a depth clear to 1.0 followed
// by a stencil clear to 0 becomes one entry with both aspects, and a later value replaces an
// earlier one.
void Recorder::add_clear(const PendingClear& clear) {
    for (PendingClear& p : pending_)
        if (p.view == clear.view && p.depth == clear.depth) {
            // Depth and stencil are merged apart, so clearing one does not overwrite the waiting
            // value of the other.
            if (clear.aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
                p.value.depthStencil.depth = clear.value.depthStencil.depth;
            if (clear.aspect & VK_IMAGE_ASPECT_STENCIL_BIT)
                p.value.depthStencil.stencil = clear.value.depthStencil.stencil;
            if (!clear.depth) p.value = clear.value;
            p.aspect |= clear.aspect;
            return;
        }
    pending_.push_back(clear);
}

// Records the waiting clears as transfer commands, for those that no rendering scope could take
// over.
void Recorder::flush_clears() {
    if (pending_.empty()) return;
    std::vector<PendingClear> clears;
    // The list is emptied before the loop because enter calls this method again; with the entries
    // still in pending_ the two would recurse without end.
    clears.swap(pending_);
    for (const PendingClear& p : clears) {
        ImageObject* img = image_of(p.resource);
        if (!img) continue;
        // Naming the resource as written gives a barrier between two clears of the same image, for
        // example of two of its mip levels.
        enter(Phase::transfer, {}, {p.resource});
        // One mip level of the first array layer, the same part that target_view shows.
        VkImageSubresourceRange range{p.aspect, p.mip, 1, 0, 1};
        if (p.depth)
            vkCmdClearDepthStencilImage(cmd_, img->image, VK_IMAGE_LAYOUT_GENERAL,
                                        &p.value.depthStencil, 1, &range);
        else
            vkCmdClearColorImage(cmd_, img->image, VK_IMAGE_LAYOUT_GENERAL, &p.value.color, 1,
                                 &range);
    }
}

// Does nothing outside a scope, so callers need not check first. Forgetting the views keeps a
// later clear from finding its target in a scope that has ended.
void Recorder::end_scope() {
    if (!in_scope_) return;
    vkCmdEndRendering(cmd_);
    in_scope_ = false;
    scope_views_.clear();
    scope_depth_ = VK_NULL_HANDLE;
}

// Gives the view to render into for a descriptor, or a null handle when its resource is gone or is
// no image. The extent is written only when there is an image.
VkImageView Recorder::target_view(const Descriptor& d, bool depth, VkExtent2D* extent) {
    ResourceImpl* r = live_resource(d);
    ImageObject* img = image_of(r);
    if (!img) return VK_NULL_HANDLE;
    UINT mip = rtv_mip(d);
    VkFormat format = img->format;
    // A colour view may reinterpret the image in its own format. Depth keeps the image's format,
    // whatever the descriptor says.
    if (!depth && d.has_view_desc && d.rtv.Format != DXGI_FORMAT_UNKNOWN)
        format = vk_format(d.rtv.Format);
    // The size of the selected mip, not of the image: level 1 of a 1920 by 1080 target gives 960
    // by 540.
    if (extent) *extent = mip_extent(*img, mip);
    return image_view(*img, format, VK_IMAGE_VIEW_TYPE_2D, mip, 1, 0, 1,
                      depth ? img->aspect : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT});
}

// Makes sure a rendering scope over the bound targets is open, reusing the current one if it
// matches. Clears pass no pipeline, which takes the targets as they are. It returns false when
// there is nothing to render into or a needed target has no view; extent is set only on success.
bool Recorder::begin_scope(const BoundState& state, VkExtent2D& extent,
                           const PipelineStateImpl* pso) {
    std::vector<VkImageView> views;
    // Starts at the largest value so that the first target sets it and later ones only shrink it.
    // Targets of 1920 by 1080 and 1024 by 1024 give a render area of 1024 by 1024.
    VkExtent2D area{~0u, ~0u};
    // A pipeline state without a depth format ignores a bound depth buffer, and one with fewer
    // targets the targets past its own.
    std::size_t colours_used =
        pso ? std::min<std::size_t>(pso->render_targets, state.rtvs.size()) : state.rtvs.size();
    bool depth_used = state.dsv_set && (!pso || pso->dsv_format != DXGI_FORMAT_UNKNOWN);
    for (std::size_t i = 0; i < colours_used; ++i) {
        const Descriptor& d = state.rtvs[i];
        VkExtent2D e{};
        VkImageView v = target_view(d, false, &e);
        // This return, like the two below, comes before end_scope, so a draw that cannot be
        // recorded leaves the open scope and the waiting clears untouched.
        if (!v) return false;
        views.push_back(v);
        area = {std::min(area.width, e.width), std::min(area.height, e.height)};
    }
    VkImageView depth = VK_NULL_HANDLE;
    VkImageAspectFlags depth_aspect = 0;
    if (depth_used) {
        VkExtent2D e{};
        depth = target_view(state.dsv, true, &e);
        if (!depth) return false;
        // Needed twice: to judge whether a waiting clear covers the whole attachment, and to
        // decide whether stencil is attached too.
        depth_aspect = image_of(live_resource(state.dsv))->aspect;
        area = {std::min(area.width, e.width), std::min(area.height, e.height)};
    }
    if (views.empty() && !depth) return false;
    // Consecutive draws to the same targets stay in one scope. A waiting clear prevents this even
    // for the same views, because a load operation runs only when a scope begins.
    if (in_scope_ && views == scope_views_ && depth == scope_depth_ && pending_.empty()) {
        extent = scope_extent_;
        return true;
    }
    end_scope();
    // A waiting clear of a whole attachment becomes the scope's load-op clear: lavapipe then
    // clears each tile on the rasteriser thread that draws into it next.
    std::vector<const VkClearValue*> colour_clears(views.size(), nullptr);
    // Direct3D 12 binds at most eight render targets. The pointers in colour_clears refer to this
    // array, which does not move.
    VkClearValue colour_values[8]{};
    VkClearValue depth_value{};
    bool depth_clear = false;
    for (std::size_t k = 0; k < pending_.size();) {
        const PendingClear& p = pending_[k];
        // A load operation clears just the render area. If a smaller second target had shrunk that
        // area, part of this view would keep its old pixels, so such a clear is left for
        // flush_clears.
        bool whole = p.extent.width == area.width && p.extent.height == area.height;
        bool used = false;
        // Takes the first attachment showing this view that has no clear yet. add_clear keeps one
        // entry for each view, so no second value competes for it.
        for (std::size_t i = 0; i < views.size() && i < 8 && whole && !p.depth; ++i)
            if (p.view == views[i] && !colour_clears[i]) {
                colour_values[i] = p.value;
                colour_clears[i] = &colour_values[i];
                used = true;
                break;
            }
        // The aspects must match exactly, since depth and stencil share one attachment description
        // and so one load operation. Clearing only the depth of an image that also has stencil
        // would otherwise wipe the stencil as well.
        if (!used && whole && p.depth && p.view == depth && p.aspect == depth_aspect) {
            depth_value = p.value;
            depth_clear = used = true;
        }
        // After an erase the next entry has moved to index k, so k advances only when the entry
        // stays.
        if (used)
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(k));
        else
            ++k;
    }
    // What the attachments could not take is recorded now, because image clears are not allowed
    // once rendering has begun. This leaves phase_ at transfer, and the barrier below then makes
    // the clears visible to the scope.
    flush_clears();
    if (phase_ != Phase::none) {
        // Another scope or other work came before: attachments written there are written again.
        full_barrier(cmd_);
        run_reads_.clear();
        run_writes_.clear();
    }
    // Set here so that the enter call in prepare_draw finds the phase unchanged and asks for no
    // barrier, which it could not record inside the scope.
    phase_ = Phase::render;
    std::vector<VkRenderingAttachmentInfo> colours(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        colours[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        colours[i].imageView = views[i];
        colours[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // Without a clear the old contents are loaded: a scope may be a continuation of earlier
        // drawing to the same target.
        colours[i].loadOp =
            colour_clears[i] ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        if (colour_clears[i]) colours[i].clearValue = *colour_clears[i];
        colours[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    // Filled in regardless, but linked into the rendering info only if there is a depth view. The
    // same description then serves for stencil if the image has that aspect.
    VkRenderingAttachmentInfo da{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    da.imageView = depth;
    da.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    da.loadOp = depth_clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    da.clearValue = depth_value;
    da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, area};
    ri.layerCount = 1;
    ri.colorAttachmentCount = static_cast<std::uint32_t>(colours.size());
    ri.pColorAttachments = colours.data();
    if (depth) {
        ri.pDepthAttachment = &da;
        if (depth_aspect & VK_IMAGE_ASPECT_STENCIL_BIT) ri.pStencilAttachment = &da;
    }
    const bool clears = depth_clear || std::any_of(colour_clears.begin(), colour_clears.end(),
                                                   [](const VkClearValue* c) { return c; });
    // Must come before vkCmdBeginRendering. The flag is spent by the first scope that begins,
    // whether or not that scope clears anything.
    if (prime_due_ && clears) ex_.dev->scene_prime.record(cmd_);
    prime_due_ = false;
    vkCmdBeginRendering(cmd_, &ri);
    in_scope_ = true;
    // Kept for the reuse test above and for the clears, which look up their target's attachment
    // index in this list. The order is that of the colour attachments.
    scope_views_ = views;
    scope_depth_ = depth;
    scope_extent_ = area;
    extent = area;
    // The next prepare_draw binds its pipeline again in the new scope. The descriptor bookkeeping
    // is kept, so an unchanged set is not bound again.
    bound_pipeline_ = VK_NULL_HANDLE;
    return true;
}

// With the phase back at none and the run lists empty, the next command does not add a second
// barrier. Waiting clears stay queued: enter and begin_scope place them, with the barrier they
// need, before the work that follows.
void Recorder::operator()(const CmdBarrier&) {
    end_scope();
    full_barrier(cmd_);
    run_reads_.clear();
    run_writes_.clear();
    phase_ = Phase::none;
}

void Recorder::operator()(const CmdCopyBuffer& c) {
    BufferObject* d = buffer_of(c.dst);
    BufferObject* s = buffer_of(c.src);
    // Returning before enter leaves an open scope alone when there is nothing to copy. Vulkan does
    // not accept a copy region of size zero.
    if (!d || !s || c.bytes == 0) return;
    enter(Phase::transfer, {c.src}, {c.dst});
    VkBufferCopy region{c.src_offset, c.dst_offset, c.bytes};
    vkCmdCopyBuffer(cmd_, s->buffer, d->buffer, 1, &region);
}

// Whether moving pixels between the two images must exchange red and blue: exactly one is stored
// swapped and the other is R8G8B8A8_UNORM. If both are swapped a plain copy already keeps the
// channels. Blits work on single-sampled images only, hence the sample counts.
bool Recorder::exchanges(const ImageObject& a, const ImageObject& b) {
    const ImageObject& plain = a.swapped ? b : a;
    return a.swapped != b.swapped && plain.format == VK_FORMAT_R8G8B8A8_UNORM &&
           a.samples == VK_SAMPLE_COUNT_1_BIT && b.samples == VK_SAMPLE_COUNT_1_BIT;
}

// Performs copy regions as blits. A copy moves the raw bytes, while a blit converts between the
// formats channel by channel, which puts red and blue in their right places.
void Recorder::blit_regions(ImageObject& s, ImageObject& d, const VkImageCopy* regions,
                            std::uint32_t count) {
    std::vector<VkImageBlit> blits(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const VkImageCopy& r = regions[i];
        VkImageBlit& b = blits[i];
        b.srcSubresource = r.srcSubresource;
        b.dstSubresource = r.dstSubresource;
        b.srcOffsets[0] = r.srcOffset;
        // A blit names two corners, the second one exclusive: offset (16, 8) with extent 32 by 32
        // ends at (48, 40). Both sides have the same size, so nearest filtering maps each texel to
        // exactly one.
        b.srcOffsets[1] = {r.srcOffset.x + static_cast<std::int32_t>(r.extent.width),
                           r.srcOffset.y + static_cast<std::int32_t>(r.extent.height), 1};
        b.dstOffsets[0] = r.dstOffset;
        b.dstOffsets[1] = {r.dstOffset.x + static_cast<std::int32_t>(r.extent.width),
                           r.dstOffset.y + static_cast<std::int32_t>(r.extent.height), 1};
    }
    // Vulkan requires at least one region in a blit.
    if (count)
        vkCmdBlitImage(cmd_, s.image, VK_IMAGE_LAYOUT_GENERAL, d.image, VK_IMAGE_LAYOUT_GENERAL,
                       count, blits.data(), VK_FILTER_NEAREST);
}

// The common way from image to image. Callers have placed the barriers; this chooses only between
// raw copy and channel exchange.
void Recorder::copy_images(ImageObject& s, ImageObject& d, const VkImageCopy* regions,
                           std::uint32_t count) {
    if (exchanges(s, d))
        blit_regions(s, d, regions, count);
    else
        vkCmdCopyImage(cmd_, s.image, VK_IMAGE_LAYOUT_GENERAL, d.image, VK_IMAGE_LAYOUT_GENERAL,
                       count, regions);
}

// Copies between two images that share one window's memory. Vulkan leaves overlapping source and
// destination undefined, so the pixels take a detour through exchange_image.
void Recorder::copy_within_window(ImageObject& s, ImageObject& d, const VkImageCopy& region) {
    const bool in_place =
        region.srcOffset.x == region.dstOffset.x && region.srcOffset.y == region.dstOffset.y;
    ImageObject* between = in_place ? nullptr : exchange_image(s);
    if (!between) return;  // the same pixels, or no image to stage them in
    // Source and destination overlap in memory: through an image of the executor's own.
    VkImageCopy out = region;
    // The staged pixels keep their source position. The staging image has the extent of s, so a
    // region inside the top level of s fits without further arithmetic.
    out.dstOffset = region.srcOffset;
    out.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The staging image is in none of the run lists, so enter cannot see its hazards. This barrier
    // covers its earlier use; the next one lets the second copy read what the first wrote.
    full_barrier(cmd_);
    copy_images(s, *between, &out, 1);
    full_barrier(cmd_);
    VkImageCopy in = region;
    in.srcSubresource = out.dstSubresource;
    // If both images are stored swapped, the first copy exchanges the channels and this one
    // exchanges them back, so the window's memory keeps its order.
    copy_images(*between, d, &in, 1);
}

// Lends a plain R8G8B8A8 image as large as the top level of the given one, ready in the GENERAL
// layout, or null if it cannot be made. The executor owns it, and there is one at a time: its
// contents last only until the next user, who must put a barrier before writing.
ImageObject* Recorder::exchange_image(const ImageObject& swapped) {
    std::unique_ptr<ImageObject>& e = ex_.exchange;
    if (e && e->extent.width == swapped.extent.width && e->extent.height == swapped.extent.height)
        return e.get();
    // Commands already recorded may still refer to the old image, so it is set aside and not
    // destroyed here.
    if (e) ex_.exchange_retired.push_back(std::move(e));
    D3D12_RESOURCE_DESC d{};
    d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    d.Width = swapped.extent.width;
    d.Height = swapped.extent.height;
    d.DepthOrArraySize = 1;
    d.MipLevels = 1;
    d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    d.SampleDesc = {1, 0};
    e = make_image(ex_.dev, d);
    if (!e) return nullptr;
    {
        // Made inside a submission: moved to GENERAL here rather than at the next one's start.
        std::lock_guard<std::mutex> lock(ex_.dev->mutex);
        auto& u = ex_.dev->uninitialised;
        // Removing it from this list leaves the barrier below as the one that sets its first
        // layout. The device's mutex guards the list.
        u.erase(std::remove(u.begin(), u.end(), e.get()), u.end());
    }
    // No source access is given because a new image holds nothing to wait for. Blits, copies and
    // resolves are its uses, so transfer access is enough on the other side.
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = e->image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &b);
    return e.get();
}

void Recorder::operator()(const CmdCopyTexture& c) {
    ResourceImpl* dr = as_resource(c.dst.pResource);
    ResourceImpl* sr = as_resource(c.src.pResource);
    // The destination's format sets the block arithmetic for both sides. Block-compressed formats
    // count offsets in blocks, others have a block size of 1.
    FormatInfo info = format_info(location_format(c.dst));
    UINT bs = info.block_size;
    bool dst_buffer = c.dst.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    bool src_buffer = c.src.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    // Comes before the object checks, so the scope ends and the clears are flushed even if the
    // copy then turns out to have nothing to work on.
    enter(Phase::transfer, {sr}, {dr});
    if (src_buffer && !dst_buffer) {
        BufferObject* b = buffer_of(sr);
        ImageObject* img = image_of(dr);
        if (!b || !img) return;
        const auto& fp = c.src.PlacedFootprint;
        // The box is in source coordinates, so here it selects part of the buffer's footprint;
        // without one the whole footprint is copied.
        UINT left = c.has_box ? c.box.left : 0, top = c.has_box ? c.box.top : 0;
        UINT right = c.has_box ? c.box.right : fp.Footprint.Width;
        UINT bottom = c.has_box ? c.box.bottom : fp.Footprint.Height;
        VkImageSubresourceLayers layers = layers_of(*img, c.dst.SubresourceIndex);
        VkExtent2D mip = mip_extent(*img, layers.mipLevel);
        VkBufferImageCopy region{};
        // The box corner becomes a byte offset in whole blocks. With 4 by 4 blocks of 8 bytes, a
        // row pitch of 256 and a corner at (8, 4), this adds 1 * 256 + 2 * 8 = 272 bytes.
        region.bufferOffset = fp.Offset +
                              static_cast<VkDeviceSize>(top / bs) * fp.Footprint.RowPitch +
                              static_cast<VkDeviceSize>(left / bs) * info.bytes_per_block;
        // Vulkan wants the row length in texels, not bytes: a pitch of 256 with 8-byte blocks of
        // width 4 is 32 blocks, or 128 texels. The height is rounded up to whole blocks, so 10
        // becomes 12.
        region.bufferRowLength = fp.Footprint.RowPitch / info.bytes_per_block * bs;
        region.bufferImageHeight = (fp.Footprint.Height + bs - 1) / bs * bs;
        region.imageSubresource = layers;
        region.imageOffset = {static_cast<std::int32_t>(c.x), static_cast<std::int32_t>(c.y), 0};
        // Limits the copy to what fits behind the destination corner. In a mip 100 wide, x = 90
        // leaves 10 texels; x = 120 gives 100 - 100 = 0 and not an unsigned wrap-around.
        region.imageExtent = {std::min(right - left, mip.width - std::min(mip.width, c.x)),
                              std::min(bottom - top, mip.height - std::min(mip.height, c.y)), 1};
        if (!region.imageExtent.width || !region.imageExtent.height) return;
        // Null both for an image that needs no exchange and when no staging image could be made;
        // either way the buffer is copied straight in.
        ImageObject* plain = img->swapped ? exchange_image(*img) : nullptr;
        if (!plain) {
            vkCmdCopyBufferToImage(cmd_, b->buffer, img->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                                   &region);
            return;
        }
        // Into a blue-first image through a plain one, red and blue exchanged on the way.
        full_barrier(cmd_);
        // The staging image is unknown to enter's lists, so the barrier before this orders it
        // after its last use, and the one after it lets the blit read the result.
        vkCmdCopyBufferToImage(cmd_, b->buffer, plain->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        full_barrier(cmd_);
        // The pixels lie at their final position in the staging image already, so source and
        // destination of the blit are the same rectangle.
        VkImageCopy same{region.imageSubresource, region.imageOffset, region.imageSubresource,
                         region.imageOffset, region.imageExtent};
        blit_regions(*plain, *img, &same, 1);
    } else if (!src_buffer && dst_buffer) {
        BufferObject* b = buffer_of(dr);
        ImageObject* img = image_of(sr);
        // Vulkan copies to a buffer only from single-sampled images; a multisampled source is
        // skipped.
        if (!b || !img || img->samples != VK_SAMPLE_COUNT_1_BIT) return;
        const auto& fp = c.dst.PlacedFootprint;
        VkImageSubresourceLayers layers = layers_of(*img, c.src.SubresourceIndex);
        VkExtent2D mip = mip_extent(*img, layers.mipLevel);
        UINT left = c.has_box ? c.box.left : 0, top = c.has_box ? c.box.top : 0;
        UINT right = c.has_box ? c.box.right : mip.width;
        UINT bottom = c.has_box ? c.box.bottom : mip.height;
        VkBufferImageCopy region{};
        // In this direction the destination corner lies in the buffer, so c.x and c.y move the
        // byte offset, while the box below selects the part of the image.
        region.bufferOffset = fp.Offset +
                              static_cast<VkDeviceSize>(c.y / bs) * fp.Footprint.RowPitch +
                              static_cast<VkDeviceSize>(c.x / bs) * info.bytes_per_block;
        region.bufferRowLength = fp.Footprint.RowPitch / info.bytes_per_block * bs;
        region.bufferImageHeight = (fp.Footprint.Height + bs - 1) / bs * bs;
        region.imageSubresource = layers;
        region.imageOffset = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), 0};
        // Both edges are limited to the mip before subtracting. In a mip 100 wide, a box from 90
        // to 130 yields 10 texels, and one from 120 to 130 yields 0.
        region.imageExtent = {std::min(right, mip.width) - std::min(left, mip.width),
                              std::min(bottom, mip.height) - std::min(top, mip.height), 1};
        if (!region.imageExtent.width || !region.imageExtent.height) return;
        ImageObject* plain = img->swapped ? exchange_image(*img) : nullptr;
        if (!plain) {
            vkCmdCopyImageToBuffer(cmd_, img->image, VK_IMAGE_LAYOUT_GENERAL, b->buffer, 1,
                                   &region);
            return;
        }
        // Out of a blue-first image through a plain one, so the buffer holds R8G8B8A8.
        full_barrier(cmd_);
        VkImageCopy same{region.imageSubresource, region.imageOffset, region.imageSubresource,
                         region.imageOffset, region.imageExtent};
        // The blit comes first here: it puts the channels in the order the buffer expects, and the
        // raw copy after the barrier then keeps them.
        blit_regions(*img, *plain, &same, 1);
        full_barrier(cmd_);
        vkCmdCopyImageToBuffer(cmd_, plain->image, VK_IMAGE_LAYOUT_GENERAL, b->buffer, 1, &region);
    } else if (!src_buffer && !dst_buffer) {
        ImageObject* s = image_of(sr);
        ImageObject* d = image_of(dr);
        if (!s || !d) return;
        VkImageCopy region{};
        region.srcSubresource = layers_of(*s, c.src.SubresourceIndex);
        region.dstSubresource = layers_of(*d, c.dst.SubresourceIndex);
        // Without a box the whole source mip is copied; c.x and c.y place it in the destination.
        VkExtent2D mip = mip_extent(*s, region.srcSubresource.mipLevel);
        UINT left = c.has_box ? c.box.left : 0, top = c.has_box ? c.box.top : 0;
        UINT right = c.has_box ? c.box.right : mip.width;
        UINT bottom = c.has_box ? c.box.bottom : mip.height;
        region.srcOffset = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), 0};
        region.dstOffset = {static_cast<std::int32_t>(c.x), static_cast<std::int32_t>(c.y), 0};
        region.extent = {right - left, bottom - top, 1};
        // Two resources can be views of one window's memory, where the regions may overlap. A null
        // window means the image has memory of its own.
        if (s->window && s->window == d->window) {
            copy_within_window(*s, *d, region);
            return;
        }
        copy_images(*s, *d, &region, 1);
    } else {
        BufferObject* s = buffer_of(sr);
        BufferObject* d = buffer_of(dr);
        if (!s || !d) return;
        const auto& sf = c.src.PlacedFootprint;
        const auto& df = c.dst.PlacedFootprint;
        std::vector<VkBufferCopy> rows;
        // Bytes in one row of blocks, rounded up to whole blocks: a width of 10 with 4-wide blocks
        // of 8 bytes is 3 blocks, or 24 bytes.
        UINT row = (sf.Footprint.Width + bs - 1) / bs * info.bytes_per_block;
        // One region for each row of blocks, because the row pitches of the two footprints may
        // differ. The padding behind each row is not copied.
        for (UINT y = 0; y < (sf.Footprint.Height + bs - 1) / bs; ++y)
            rows.push_back(
                {sf.Offset + static_cast<VkDeviceSize>(y) * sf.Footprint.RowPitch,
                 df.Offset + static_cast<VkDeviceSize>(y + c.y / bs) * df.Footprint.RowPitch, row});
        // A footprint of height zero leaves no rows, and Vulkan requires at least one region.
        if (!rows.empty())
            vkCmdCopyBuffer(cmd_, s->buffer, d->buffer, static_cast<std::uint32_t>(rows.size()),
                            rows.data());
    }
}

void Recorder::operator()(const CmdCopyResource& c) {
    enter(Phase::transfer, {c.src}, {c.dst});
    if (c.dst->is_buffer()) {
        BufferObject* s = buffer_of(c.src);
        BufferObject* d = buffer_of(c.dst);
        if (!s || !d) return;
        // The allocations may differ in size, so the copy stops at the end of the smaller one.
        VkBufferCopy region{0, 0, std::min(s->size, d->size)};
        vkCmdCopyBuffer(cmd_, s->buffer, d->buffer, 1, &region);
        return;
    }
    ImageObject* s = image_of(c.src);
    ImageObject* d = image_of(c.dst);
    // Back buffers in one window's memory hold the same pixels already.
    if (!s || !d || (s->window && s->window == d->window)) return;
    std::vector<VkImageCopy> regions;
    // Covers the layers and levels that both images have.
    for (UINT layer = 0; layer < std::min(s->layers, d->layers); ++layer)
        for (UINT level = 0; level < std::min(s->levels, d->levels); ++level) {
            VkImageCopy r{};
            // Each index uses the level count of its own image. With 5 source levels and 3
            // destination levels, level 2 of layer 1 is subresource 7 in one and 5 in the other.
            r.srcSubresource = layers_of(*s, layer * s->levels + level);
            r.dstSubresource = layers_of(*d, layer * d->levels + level);
            VkExtent2D e = mip_extent(*s, level);
            r.extent = {e.width, e.height, 1};
            regions.push_back(r);
        }
    copy_images(*s, *d, regions.data(), static_cast<std::uint32_t>(regions.size()));
}

void Recorder::operator()(const CmdResolve& c) {
    ImageObject* s = image_of(c.src);
    ImageObject* d = image_of(c.dst);
    if (!s || !d) return;
    enter(Phase::transfer, {c.src}, {c.dst});
    VkImageResolve r{};
    r.srcSubresource = layers_of(*s, c.src_subresource);
    r.dstSubresource = layers_of(*d, c.dst_subresource);
    VkExtent2D e = mip_extent(*d, r.dstSubresource.mipLevel);
    r.extent = {e.width, e.height, 1};
    // A resolve averages samples but does not reorder channels, so a swapped destination is
    // reached by a resolve into a plain image and a blit. The staging image has the size of the
    // top level, hence the test for mip 0; other cases resolve directly.
    ImageObject* plain =
        d->swapped && s->format == VK_FORMAT_R8G8B8A8_UNORM && r.dstSubresource.mipLevel == 0
            ? exchange_image(*d)
            : nullptr;
    if (!plain) {
        vkCmdResolveImage(cmd_, s->image, VK_IMAGE_LAYOUT_GENERAL, d->image,
                          VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        return;
    }
    // Into a blue-first image through a plain one, red and blue exchanged on the way.
    full_barrier(cmd_);
    VkImageResolve into_plain = r;
    into_plain.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    vkCmdResolveImage(cmd_, s->image, VK_IMAGE_LAYOUT_GENERAL, plain->image,
                      VK_IMAGE_LAYOUT_GENERAL, 1, &into_plain);
    full_barrier(cmd_);
    // The source is the single level and layer of the staging image, the destination the
    // subresource originally asked for. Both offsets are zero.
    VkImageCopy same{into_plain.dstSubresource, r.dstOffset, r.dstSubresource, r.dstOffset,
                     r.extent};
    blit_regions(*plain, *d, &same, 1);
}

// Clears without rectangles are queued and cost nothing until the target is used. Clears with
// rectangles are recorded at once as attachment clears, which need a scope that holds the view.
void Recorder::operator()(const CmdClearRtv& c) {
    ResourceImpl* r = live_resource(c.view);
    ImageObject* img = image_of(r);
    if (!img) return;
    VkClearValue value{};
    std::memcpy(value.color.float32, c.colour, sizeof(value.color.float32));
    VkExtent2D whole{};
    VkImageView view = target_view(c.view, false, &whole);
    if (!view) return;
    auto slot = std::find(scope_views_.begin(), scope_views_.end(), view);
    // The platform ignores the scissor for clears: only the rectangles given limit it. A whole
    // clear waits for the next scope to start with it.
    if (c.rects.empty()) {
        // If the target is in the open scope, the scope ends, so that the clear comes after the
        // draws already recorded there and the next scope can begin with it. A scope over other
        // targets may stay open.
        if (in_scope_ && slot != scope_views_.end()) end_scope();
        add_clear({r, view, false, VK_IMAGE_ASPECT_COLOR_BIT, value, rtv_mip(c.view), whole});
        return;
    }
    VkExtent2D extent = scope_extent_;
    std::uint32_t index = 0;
    // No clear of this view can be waiting at this point: begin_scope consumes the queue, and
    // queuing a clear of a view in the scope ends that scope. The partial clear is therefore
    // recorded after the earlier full one.
    if (in_scope_ && slot != scope_views_.end()) {
        index = static_cast<std::uint32_t>(slot - scope_views_.begin());
    } else {
        // A state holding just this view opens a scope of its own, in which the view is attachment
        // 0. The next draw sees different views, unless this is its only target, and opens its own
        // scope.
        BoundState only;
        only.rtvs.push_back(c.view);
        if (!begin_scope(only, extent)) return;
    }
    std::vector<VkClearRect> rects = clear_rects(c.rects, extent);
    // Nothing is left inside the target, and Vulkan requires at least one rectangle.
    if (rects.empty()) return;
    VkClearAttachment att{VK_IMAGE_ASPECT_COLOR_BIT, index, value};
    vkCmdClearAttachments(cmd_, 1, &att, static_cast<std::uint32_t>(rects.size()), rects.data());
}

void Recorder::operator()(const CmdClearDsv& c) {
    ResourceImpl* r = live_resource(c.view);
    ImageObject* img = image_of(r);
    if (!img) return;
    VkImageAspectFlags aspect = 0;
    if (c.flags & D3D12_CLEAR_FLAG_DEPTH) aspect |= VK_IMAGE_ASPECT_DEPTH_BIT;
    if (c.flags & D3D12_CLEAR_FLAG_STENCIL) aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
    // Drops aspects the image does not have: a stencil clear on a depth-only image ends at the
    // check below.
    aspect &= img->aspect;
    if (!aspect) return;
    VkClearValue value{};
    value.depthStencil = {c.depth, c.stencil};
    VkExtent2D whole{};
    VkImageView view = target_view(c.view, true, &whole);
    if (!view) return;
    if (c.rects.empty()) {
        // As for colour targets, a clear of the scope's own depth buffer ends the scope, so it
        // follows the earlier draws. The aspects asked for are queued, and add_clear joins a later
        // clear of the other one to it.
        if (in_scope_ && view == scope_depth_) end_scope();
        add_clear({r, view, true, aspect, value, rtv_mip(c.view), whole});
        return;
    }
    VkExtent2D extent = scope_extent_;
    if (!(in_scope_ && view == scope_depth_)) {
        // This scope has a depth attachment and no colours; begin_scope accepts that because one
        // attachment is enough.
        BoundState only;
        only.dsv_set = true;
        only.dsv = c.view;
        if (!begin_scope(only, extent)) return;
    }
    std::vector<VkClearRect> rects = clear_rects(c.rects, extent);
    if (rects.empty()) return;
    // The attachment index matters for colour only; for depth and stencil Vulkan ignores it.
    VkClearAttachment att{aspect, 0, value};
    vkCmdClearAttachments(cmd_, 1, &att, static_cast<std::uint32_t>(rects.size()), rects.data());
}

// Supplies a valid object of the wanted type where the application left none usable, so that the
// descriptor set can still be written completely and the draw or dispatch goes ahead.
Resolved Recorder::dummy(VkDescriptorType type) {
    Resolved r;
    r.type = type;
    switch (type) {
    case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
        r.view = ex_.stand_in.view;
        break;
    case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
    case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
        r.texel = ex_.stand_in.texel;
        break;
    case VK_DESCRIPTOR_TYPE_SAMPLER: {
        // The zeroed filter field means point sampling in Direct3D. The high MaxLOD leaves the mip
        // range open.
        D3D12_SAMPLER_DESC sd{};
        sd.AddressU = sd.AddressV = sd.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
        sd.MaxLOD = 1000.0f;
        r.sampler = sampler(*ex_.dev, sd);
        break;
    }
    // Uniform and storage buffers both get the whole of the executor's fallback buffer.
    default:
        r.buffer = ex_.stand_in.buffer->buffer;
        r.range = ex_.stand_in.buffer->size;
        break;
    }
    return r;
}

// Translates one heap descriptor into what the shader's binding expects. If its kind does not fit
// the binding, its resource is gone or its view cannot be made, the result is dummy's object.
Resolved Recorder::resolve_descriptor(const Source& s, const Descriptor& d) {
    ResourceImpl* res = live_resource(d);
    Resolved out;
    out.type = s.type;
    switch (s.type) {
    case VK_DESCRIPTOR_TYPE_SAMPLER:
        if (d.kind != DescriptorKind::sampler) return dummy(s.type);
        out.sampler = sampler(*ex_.dev, d.sampler);
        return out.sampler ? out : dummy(s.type);
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER: {
        if (d.kind != DescriptorKind::cbv) return dummy(s.type);
        UINT64 offset = 0;
        BufferObject* b = buffer_of(resource_at_address(d.cbv.BufferLocation, &offset));
        if (!b) return dummy(s.type);
        out.buffer = b->buffer;
        out.offset = offset;
        // The smallest of three limits: the size asked for, what is left of the buffer, and what
        // the device allows. A 512-byte view at offset 768 of a 1024-byte buffer gets 256 bytes.
        out.range = std::min<VkDeviceSize>(
            {d.cbv.SizeInBytes, b->size - offset, ex_.dev->limits.maxUniformBufferRange});
        return out;
    }
    case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE: {
        ImageObject* img = image_of(res);
        bool srv = s.type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        if (!img || d.kind != (srv ? DescriptorKind::srv : DescriptorKind::uav))
            return dummy(s.type);
        VkFormat format = img->format;
        DXGI_FORMAT view_format = srv ? d.srv.Format : d.uav.Format;
        // Depth images keep their own format, because Vulkan does not let a depth image be viewed
        // in a colour format such as R32_FLOAT, which Direct3D uses to sample it.
        if (d.has_view_desc && view_format != DXGI_FORMAT_UNKNOWN &&
            !(img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
            format = vk_format(view_format);
        // Without a view description these defaults show the whole image, as an array if it has
        // several layers. The branches below narrow them.
        UINT base = 0, levels = img->levels, first = 0, layers = img->layers;
        VkImageViewType type =
            img->layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        if (d.has_view_desc && srv) {
            if (d.srv.ViewDimension == D3D12_SRV_DIMENSION_TEXTURE2D) {
                base = d.srv.Texture2D.MostDetailedMip;
                levels = d.srv.Texture2D.MipLevels;
                layers = 1;
                type = VK_IMAGE_VIEW_TYPE_2D;
            } else if (d.srv.ViewDimension == D3D12_SRV_DIMENSION_TEXTURE2DARRAY) {
                base = d.srv.Texture2DArray.MostDetailedMip;
                levels = d.srv.Texture2DArray.MipLevels;
                first = d.srv.Texture2DArray.FirstArraySlice;
                layers = d.srv.Texture2DArray.ArraySize;
                type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
            } else if (d.srv.ViewDimension == D3D12_SRV_DIMENSION_TEXTURE2DMS) {
                levels = 1;
                layers = 1;
                type = VK_IMAGE_VIEW_TYPE_2D;
            }
        } else if (d.has_view_desc) {
            base = d.uav.Texture2D.MipSlice;
            levels = 1;
            layers = 1;
            type = VK_IMAGE_VIEW_TYPE_2D;
        }
        // Also covers writable views without a description, which would otherwise span the whole
        // mip chain.
        if (!srv) levels = 1;
        // A sampled view may show depth or stencil, not both, so depth is chosen where the image
        // has it.
        VkImageAspectFlags aspect = img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT
                                        ? VK_IMAGE_ASPECT_DEPTH_BIT
                                        : VK_IMAGE_ASPECT_COLOR_BIT;
        out.view = image_view(*img, format, type, base, levels == ~0u ? img->levels : levels, first,
                              layers, aspect);
        return out.view ? out : dummy(s.type);
    }
    default: {
        // Buffer views: structured and raw ones as storage buffers, typed ones as texel buffers.
        BufferObject* b = buffer_of(res);
        bool srv = d.kind == DescriptorKind::srv;
        if (!b || (d.kind != DescriptorKind::srv && d.kind != DescriptorKind::uav))
            return dummy(s.type);
        UINT64 first = srv ? d.srv.Buffer.FirstElement : d.uav.Buffer.FirstElement;
        UINT count = srv ? d.srv.Buffer.NumElements : d.uav.Buffer.NumElements;
        UINT stride = srv ? d.srv.Buffer.StructureByteStride : d.uav.Buffer.StructureByteStride;
        DXGI_FORMAT format = srv ? d.srv.Format : d.uav.Format;
        // Structured views carry their element size; for the others it comes from the format. An
        // R32G32B32A32_FLOAT view has 16 bytes per element, so FirstElement 10 starts at byte 160.
        if (stride == 0) stride = std::max<UINT>(4, format_info(format).bytes_per_block);
        VkDeviceSize offset = first * stride;
        // Widened before multiplying: 268435456 elements of 16 bytes are 4 GiB, which would wrap
        // to 0 in 32 bits.
        VkDeviceSize range = static_cast<VkDeviceSize>(count) * stride;
        if (!d.has_view_desc) {
            offset = 0;
            range = b->size;
        }
        // Must precede the subtraction below, which would wrap for a start beyond the end of the
        // buffer.
        if (offset >= b->size) return dummy(s.type);
        range = std::min(range, b->size - offset);
        if (s.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            out.buffer = b->buffer;
            out.offset = offset;
            out.range = range;
            return out;
        }
        out.texel = buffer_view(*b, vk_format(format), offset, range);
        return out.texel ? out : dummy(s.type);
    }
    }
}

// Finds what one element of a shader binding refers to, by way of the root argument it is declared
// under: constants, a direct address, or a table in a descriptor heap. Anything that cannot be
// found becomes dummy's object.
Resolved Recorder::resolve(const Source& s, UINT element, const BoundState& state) {
    if (s.kind == Source::static_sampler) {
        Resolved r;
        r.type = s.type;
        // The entry holds its place in the result list so that the indices still line up, but
        // bind_descriptors writes nothing for it.
        r.skip = true;
        return r;
    }
    if (s.parameter >= state.arguments.size()) return dummy(s.type);
    const RootArgument& arg = state.arguments[s.parameter];
    switch (s.kind) {
    case Source::root_constants: {
        // Equal constants get the same slice as before. That saves the upload and, as the result
        // compares equal, lets bind_descriptors keep the set that is bound.
        for (const ConstantSlice& c : constant_slices_)
            if (c.values == arg.values) {
                Resolved r;
                r.type = s.type;
                r.buffer = c.buffer;
                r.offset = c.offset;
                r.range = c.range;
                return r;
            }
        Resolved r;
        r.type = s.type;
        // At least as long as the shader's constant buffer, with zeros behind the given values:
        // three constants are 12 bytes, but a declared size of 32 uploads 32.
        std::size_t bytes = std::max<std::size_t>(arg.values.size() * 4, s.cbv_size);
        std::vector<std::uint8_t> data(bytes, 0);
        std::memcpy(data.data(), arg.values.data(), arg.values.size() * 4);
        if (!ex_.uniform_slice(data.data(), bytes, r.buffer, r.offset)) return dummy(s.type);
        // Rounded up to 16 bytes, the size of a constant register: 20 becomes 32.
        r.range = (bytes + 15) / 16 * 16;
        // Bounds the list that is searched for each set of root constants; the oldest entry goes
        // first.
        if (constant_slices_.size() > 64) constant_slices_.erase(constant_slices_.begin());
        constant_slices_.push_back({arg.values, r.buffer, r.offset, r.range});
        return r;
    }
    case Source::root_cbv:
    case Source::root_srv:
    case Source::root_uav: {
        UINT64 offset = 0;
        BufferObject* b = buffer_of(resource_at_address(arg.handle_or_address, &offset));
        if (!b) return dummy(s.type);
        Resolved r;
        r.type = s.type;
        r.buffer = b->buffer;
        r.offset = offset;
        r.range = b->size - offset;
        if (s.kind == Source::root_cbv) {
            // The shader's declared size in whole 16-byte registers, so 20 gives 32. A size of
            // zero means it is not known, and the rest of the buffer is offered, up to the
            // device's limit.
            VkDeviceSize want = s.cbv_size ? (s.cbv_size + 15) / 16 * 16 : r.range;
            r.range =
                std::min<VkDeviceSize>({r.range, want, ex_.dev->limits.maxUniformBufferRange});
        }
        return r;
    }
    case Source::table: {
        UINT index = 0;
        HeapImpl* heap = heap_of_gpu_handle({arg.handle_or_address}, &index);
        if (!heap) return dummy(s.type);
        Descriptor d;
        {
            // The descriptor is copied out under the heap's lock and resolved after its release,
            // so the lock is not held while views are made.
            std::lock_guard<std::mutex> lock(heap->mutex);
            // Three steps in descriptors: where the table starts in the heap, where the range
            // starts in the table, and the array element. With 10, 4 and 2 this reads descriptor
            // 16.
            UINT at = index + s.table_offset + element;
            if (at >= heap->descriptors.size()) return dummy(s.type);
            d = heap->descriptors[at];
        }
        return resolve_descriptor(s, d);
    }
    default:
        return dummy(s.type);
    }
}

// Resolves each binding of the pipeline against the current state and binds a set for it. It
// returns false when no set could be allocated, and the caller then drops its draw or dispatch.
bool Recorder::bind_descriptors(PipelineObject& p, const BoundState& state,
                                VkPipelineBindPoint point) {
    if (p.sources.empty()) return true;
    std::vector<Resolved> resolved;
    for (const Source& s : p.sources)
        for (UINT k = 0; k < s.count; ++k) resolved.push_back(resolve(s, k, state));
    // The comparison is on resolved objects, not on heap handles, so a descriptor overwritten in
    // place is noticed and a different table with the same contents costs nothing.
    if (set_layout_ == p.set_layout && set_point_ == point && resolved == last_resolved_)
        return true;
    // A fresh set for each change: commands already recorded use the previous one, which must not
    // be updated while they are pending.
    VkDescriptorSet set = ex_.allocate_set(p.set_layout);
    if (!set) return false;
    // Sized in advance because the writes keep pointers to their elements; growing them in the
    // loop would leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> buffers(resolved.size());
    std::vector<VkDescriptorImageInfo> images(resolved.size());
    std::vector<VkWriteDescriptorSet> writes;
    std::size_t at = 0;
    // A source's position in the list is its binding number, while at runs over the elements of
    // all bindings in the order they were resolved.
    for (std::uint32_t b = 0; b < p.sources.size(); ++b) {
        for (UINT k = 0; k < p.sources[b].count; ++k, ++at) {
            const Resolved& r = resolved[at];
            if (r.skip) continue;
            VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w.dstSet = set;
            w.dstBinding = b;
            w.dstArrayElement = k;
            w.descriptorCount = 1;
            w.descriptorType = r.type;
            switch (r.type) {
            case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
            case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
                buffers[at] = {r.buffer, r.offset, r.range};
                w.pBufferInfo = &buffers[at];
                break;
            case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
            case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
                // Points into resolved itself, which is why that list is moved away only after
                // vkUpdateDescriptorSets.
                w.pTexelBufferView = &r.texel;
                break;
            default:
                images[at] = {r.sampler, r.view, VK_IMAGE_LAYOUT_GENERAL};
                w.pImageInfo = &images[at];
                break;
            }
            writes.push_back(w);
        }
    }
    vkUpdateDescriptorSets(ex_.dev->device, static_cast<std::uint32_t>(writes.size()),
                           writes.data(), 0, nullptr);
    vkCmdBindDescriptorSets(cmd_, point, p.layout, 0, 1, &set, 0, nullptr);
    set_layout_ = p.set_layout;
    set_point_ = point;
    last_resolved_ = std::move(resolved);
    return true;
}

// Brings the command buffer to the state a draw needs: scope, pipeline, dynamic state, vertex
// buffers, descriptors. A false result means the draw must not be recorded.
bool Recorder::prepare_draw(const BoundState& state, PipelineObject& p) {
    VkExtent2D extent{};
    // Comes first because it may record barriers and clears, which have to lie outside the scope,
    // and because it yields the extent that limits the scissor below.
    if (!begin_scope(state, extent, state.pipeline)) return false;
    enter(Phase::render);
    if (bound_pipeline_ != p.pipeline) {
        vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
        bound_pipeline_ = p.pipeline;
    }
    // The caller has checked that there is a viewport. The negative height below turns the y axis:
    // for a top of 0 and a height of 1080, y starts at 1080 and runs upward, so clip-space y = 1
    // lands on row 0.
    const D3D12_VIEWPORT& v = state.viewports[0];
    // Direct3D's clip space has y up with the viewport's top left as its origin.
    VkViewport vp{v.TopLeftX, v.TopLeftY + v.Height, v.Width, -v.Height, v.MinDepth, v.MaxDepth};
    vkCmdSetViewport(cmd_, 0, 1, &vp);
    VkRect2D scissor{{0, 0}, extent};
    if (!state.scissors.empty()) {
        const D3D12_RECT& s = state.scissors[0];
        // Each far edge is clamped to no less than the near one, so an inverted rectangle from 50
        // to 20 gets width 0 and never a negative one.
        LONG x0 = std::clamp<LONG>(s.left, 0, static_cast<LONG>(extent.width));
        LONG y0 = std::clamp<LONG>(s.top, 0, static_cast<LONG>(extent.height));
        LONG x1 = std::clamp<LONG>(s.right, x0, static_cast<LONG>(extent.width));
        LONG y1 = std::clamp<LONG>(s.bottom, y0, static_cast<LONG>(extent.height));
        scissor = {{x0, y0},
                   {static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}};
    }
    vkCmdSetScissor(cmd_, 0, 1, &scissor);
    vkCmdSetBlendConstants(cmd_, state.blend_factor);
    vkCmdSetStencilReference(cmd_, VK_STENCIL_FACE_FRONT_AND_BACK, state.stencil_ref);
    vkCmdSetPrimitiveTopology(cmd_, topology(state.topology));
    for (std::uint32_t slot = 0; slot < 16; ++slot) {
        // Slots the pipeline does not read are left unbound.
        if (!p.slots[slot]) continue;
        const D3D12_VERTEX_BUFFER_VIEW& vb = state.vertex_buffers[slot];
        UINT64 offset = 0;
        BufferObject* b = buffer_of(resource_at_address(vb.BufferLocation, &offset));
        // A slot the pipeline reads must have a buffer; where the address leads to none, the
        // executor's fallback buffer takes its place.
        VkBuffer buffer = b ? b->buffer : ex_.stand_in.buffer->buffer;
        VkDeviceSize off = b ? offset : 0;
        // The view's size is cut at the end of the buffer it points into.
        VkDeviceSize size =
            b ? std::min<VkDeviceSize>(vb.SizeInBytes, b->size - offset) : VK_WHOLE_SIZE;
        VkDeviceSize stride = vb.StrideInBytes;
        vkCmdBindVertexBuffers2(cmd_, slot, 1, &buffer, &off, &size, &stride);
    }
    return bind_descriptors(p, state, VK_PIPELINE_BIND_POINT_GRAPHICS);
}

// Records a draw, after choosing the pipeline variant and checking the index buffer, so that a
// draw which cannot work is dropped before it opens a scope. On a software device a long list is
// spread over several submissions.
void Recorder::operator()(const CmdDraw& c) {
    const BoundState& state = *c.state;
    if (!state.pipeline || state.viewports.empty()) return;
    // Targets stored blue first take the pipeline built for their formats.
    std::uint32_t swapped = 0;
    // The same limit as in begin_scope: targets beyond the pipeline's own are not attached, so
    // they must not influence the variant.
    const std::size_t targets =
        std::min<std::size_t>(state.pipeline->render_targets, state.rtvs.size());
    for (std::size_t i = 0; i < targets; ++i) {
        const ImageObject* img = image_of(live_resource(state.rtvs[i]));
        // One bit for each target: swapped images at 0 and 2 give 5.
        if (img && img->swapped) swapped |= 1u << i;
    }
    PipelineObject& p = pipeline_of(ex_.dev, *state.pipeline, swapped);
    if (p.failed) return;
    VkBuffer index_buffer = VK_NULL_HANDLE;
    VkDeviceSize index_offset = 0;
    if (c.indexed) {
        UINT64 offset = 0;
        BufferObject* b =
            buffer_of(resource_at_address(state.index_buffer.BufferLocation, &offset));
        if (!b) return;
        index_buffer = b->buffer;
        index_offset = offset;
    }
    // A long list of whole primitives may go to a software device in pieces.
    bool pieces = ex_.dev->cpu && !c.indexed && c.instances == 1 &&
                  (state.topology == D3D_PRIMITIVE_TOPOLOGY_POINTLIST ||
                   state.topology == D3D_PRIMITIVE_TOPOLOGY_LINELIST ||
                   state.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // Becomes false again after each split, since the new command buffer has no state; otherwise
    // the pieces of a draw share one preparation.
    bool prepared = false;
    UINT first = 0;
    do {
        if (split_if_full()) prepared = false;
        if (!prepared) {
            if (!prepare_draw(state, p)) return;
            if (c.indexed)
                vkCmdBindIndexBuffer(cmd_, index_buffer, index_offset,
                                     state.index_buffer.Format == DXGI_FORMAT_R32_UINT
                                         ? VK_INDEX_TYPE_UINT32
                                         : VK_INDEX_TYPE_UINT16);
            prepared = true;
        }
        UINT n = c.count - first;
        if (pieces) {
            // 6 is a multiple of 1, 2 and 3, so a cut never falls inside a point, line or
            // triangle. If piece_vertices were 600 with 500 used, a draw of 300 would record 96
            // vertices, find no room for another 6, split, and record the remaining 204.
            UINT room = (piece_vertices - std::min(piece_used_, piece_vertices)) / 6 * 6;
            if (room == 0) {
                // Marks the piece as full so that split_if_full splits on the next round. The
                // continue goes to the loop condition, which still holds as long as vertices
                // remain.
                piece_used_ = piece_vertices;
                continue;
            }
            n = std::min(n, room);
        }
        if (c.indexed)
            vkCmdDrawIndexed(cmd_, n, c.instances, c.start, c.base_vertex, c.start_instance);
        else
            vkCmdDraw(cmd_, n, c.instances, c.start + first, c.start_instance);
        // Counted for indexed and instanced draws too. They are not cut, so they may pass the
        // limit, and the split then comes before the next draw.
        piece_used_ += n * c.instances;
        first += n;
    } while (first < c.count);
}

void Recorder::operator()(const CmdDispatch& c) {
    const BoundState& state = *c.state;
    if (!state.pipeline) return;
    PipelineObject& p = pipeline_of(ex_.dev, *state.pipeline);
    if (p.failed) return;
    // Ends an open scope and records the waiting clears before anything is bound, so the shader
    // can read targets that were just drawn or cleared.
    enter(Phase::compute);
    // One member tracks the bound pipeline for both bind points. begin_scope resets it, so a draw
    // in a new scope does not rely on what was bound before a dispatch.
    if (bound_pipeline_ != p.pipeline) {
        vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
        bound_pipeline_ = p.pipeline;
    }
    // Without a descriptor set the shader would run on unbound resources, so the dispatch is left
    // out.
    if (!bind_descriptors(p, state, VK_PIPELINE_BIND_POINT_COMPUTE)) return;
    vkCmdDispatch(cmd_, c.x, c.y, c.z);
}

}  // namespace tv::d3d12_layer::detail::vk
