// vk_executor.cpp: the executor that runs recorded lists on a headless Vulkan device. Each
// execution is submitted without waiting (a software device gets a long one in several command
// buffers) and raises the device's timeline semaphore, on which fences complete; what an
// execution records into is used again once the device has passed its point. Images stay in
// GENERAL layout; Direct3D barriers become memory barriers.
#include "backends/d3d12/platform/vk_executor_record.h"

#include "platform_support/window_surface.h"
#include "platform_support/x11_shared_images.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace tv::d3d12_layer::detail::vk {

namespace {

VkDeviceSize align(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

// Every executor, for the control that shows what was presented.
std::mutex live_mutex;
std::vector<VulkanExecutor*> live_executors;

void swap_red_blue_plain(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
    for (std::size_t x = 0; x < count; ++x) {
        std::uint32_t p;
        std::memcpy(&p, from + x * 4, 4);
        p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
        std::memcpy(to + x * 4, &p, 4);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// One byte shuffle per four pixels where the processor has it; the plain loop costs three
// times as many instructions, and a whole window goes through here at every present.
__attribute__((target("ssse3"))) void
swap_red_blue_ssse3(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    std::size_t x = 0;
    for (; x + 4 <= count; x += 4) {
        __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x * 4), _mm_shuffle_epi8(p, order));
    }
    swap_red_blue_plain(to + x * 4, from + x * 4, count - x);
}
#endif

// Copies `count` pixels with their first and third bytes swapped (RGBA to BGRA and back).
void copy_swapping_red_blue(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) return swap_red_blue_ssse3(to, from, count);
#endif
    swap_red_blue_plain(to, from, count);
}

}  // namespace

VulkanExecutor::VulkanExecutor(DeviceRef device) : dev(std::move(device)) {}

VulkanExecutor::~VulkanExecutor() {
    if (!dev) return;
    dev->remove_settler(this);
    {
        std::lock_guard<std::mutex> lock(live_mutex);
        live_executors.erase(std::remove(live_executors.begin(), live_executors.end(), this),
                             live_executors.end());
    }
    VkDevice d = dev->device;
    // Everything this executor submitted is done before its batches go.
    wait_idle();
    for (auto& b : batches) destroy_batch(*b);
    batches.clear();
    if (staging.buffer) {
        vkDestroyBuffer(d, staging.buffer, nullptr);
        vkFreeMemory(d, staging.memory, nullptr);
    }
    stand_in.buffer.reset();
    stand_in.image.reset();
}

void VulkanExecutor::destroy_batch(Batch& b) {
    VkDevice d = dev->device;
    for (VkDescriptorPool p : b.pools) vkDestroyDescriptorPool(d, p, nullptr);
    for (Chunk& c : b.chunks) {
        vkDestroyBuffer(d, c.buffer, nullptr);
        vkFreeMemory(d, c.memory, nullptr);
    }
    if (b.pool) vkDestroyCommandPool(d, b.pool, nullptr);
}

bool VulkanExecutor::initialise() {
    dev->add_settler(this, [this] { settle(); });
    {
        std::lock_guard<std::mutex> lock(live_mutex);
        live_executors.push_back(this);
    }
    // What an empty or dead descriptor reads: a zeroed buffer and a zeroed 1x1 texture.
    D3D12_RESOURCE_DESC bd{};
    bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    bd.Width = 256;
    bd.Height = 1;
    bd.DepthOrArraySize = 1;
    bd.MipLevels = 1;
    bd.SampleDesc = {1, 0};
    D3D12_RESOURCE_DESC id = bd;
    id.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    id.Width = 1;
    id.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    id.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    stand_in.buffer = make_buffer(dev, bd.Width, D3D12_HEAP_TYPE_DEFAULT);
    stand_in.image = make_image(dev, id);
    if (!stand_in.buffer || !stand_in.image) return false;
    stand_in.view = image_view(*stand_in.image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_VIEW_TYPE_2D, 0,
                               1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT);
    stand_in.texel = buffer_view(*stand_in.buffer, VK_FORMAT_R32_SFLOAT, 0, 256);
    return stand_in.view && stand_in.texel;
}

bool VulkanExecutor::allocate(ResourceImpl& r) {
    bool ok = r.is_buffer() ? create_buffer_object(dev, r) : create_image_object(dev, r);
    if (!ok) r.backing.reset();
    return ok;
}

// Batches the device may still read stay as they are; past this many in flight the oldest is
// waited for rather than another made.
constexpr std::size_t max_batches = 8;

bool VulkanExecutor::begin() {
    std::unique_ptr<Batch> b;
    if (!batches.empty() &&
        (batches.front()->point <= dev->reached() || batches.size() >= max_batches)) {
        if (batches.front()->point > dev->reached())
            dev->wait(batches.front()->point, std::chrono::nanoseconds::max());
        b = std::move(batches.front());
        batches.pop_front();
        vkResetCommandPool(dev->device, b->pool, 0);
        for (VkDescriptorPool p : b->pools) vkResetDescriptorPool(dev->device, p, 0);
        for (Chunk& c : b->chunks) c.used = 0;
    } else {
        b = std::make_unique<Batch>();
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pci.queueFamilyIndex = dev->family;
        if (!vk_ok_or_report(vkCreateCommandPool(dev->device, &pci, nullptr, &b->pool),
                             "vkCreateCommandPool")) {
            b->pool = VK_NULL_HANDLE;
            return false;
        }
    }
    b->cmd_index = 0;
    b->pool_index = 0;
    b->chunk_index = 0;
    b->point = 0;
    batch = b.get();
    batches.push_back(std::move(b));
    if (!next_command_buffer()) return false;
    initialise_images();
    return true;
}

// Takes the batch's next command buffer and begins it after a barrier that orders it after
// everything submitted to the queue before.
bool VulkanExecutor::next_command_buffer() {
    if (batch->cmd_index == batch->cmds.size()) {
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = batch->pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        VkCommandBuffer next = VK_NULL_HANDLE;
        if (!vk_ok_or_report(vkAllocateCommandBuffers(dev->device, &cai, &next),
                             "vkAllocateCommandBuffers"))
            return false;
        batch->cmds.push_back(next);
    }
    cmd = batch->cmds[batch->cmd_index++];
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    full_barrier(cmd);
    return true;
}

void VulkanExecutor::initialise_images() {
    std::vector<ImageObject*> images;
    {
        std::lock_guard<std::mutex> lock(dev->mutex);
        images.swap(dev->uninitialised);
    }
    if (images.empty()) return;
    std::vector<VkImageMemoryBarrier> to_general;
    for (ImageObject* img : images) {
        if (img->window) {
            // The buffers of a chain share their window's memory: one after another, so no
            // transition overlaps another's, and no clear (the memory was zeroed on import).
            VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = img->image;
            b.subresourceRange = {img->aspect, 0, 1, 0, 1};
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &b);
            continue;
        }
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = img->image;
        b.subresourceRange = {img->aspect, 0, img->levels, 0, img->layers};
        to_general.push_back(b);
    }
    if (!to_general.empty())
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             0, 0, nullptr, 0, nullptr,
                             static_cast<std::uint32_t>(to_general.size()), to_general.data());
    for (ImageObject* img : images) {
        if (img->window) continue;
        VkImageSubresourceRange range{img->aspect, 0, img->levels, 0, img->layers};
        if (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) {
            VkClearDepthStencilValue zero{0.0f, 0};
            vkCmdClearDepthStencilImage(cmd, img->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        } else if (!img->compressed) {
            VkClearColorValue zero{};
            vkCmdClearColorImage(cmd, img->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        }
    }
    full_barrier(cmd);
}

bool VulkanExecutor::submit_and_continue() {
    if (!vk_ok_or_report(vkEndCommandBuffer(cmd), "vkEndCommandBuffer")) return false;
    const bool ok = dev->submit(&cmd, 1) != 0;
    return next_command_buffer() && ok;
}

std::uint64_t VulkanExecutor::finish() {
    // Everything written becomes visible to the CPU once the point is reached (read-back heaps,
    // the layer's own reads, frames shown from memory).
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &mb, 0, nullptr, 0, nullptr);
    std::uint64_t point = 0;
    if (vk_ok_or_report(vkEndCommandBuffer(cmd), "vkEndCommandBuffer"))
        point = dev->submit(&cmd, 1);
    // A failed submission leaves nothing for the device to finish.
    batch->point = point;
    batch = nullptr;
    cmd = VK_NULL_HANDLE;
    // Exchange images made before are retired by the device's timeline.
    exchange_retired.clear();
    return point;
}

bool VulkanExecutor::submit_and_wait() {
    const std::uint64_t point = finish();
    return point != 0 && dev->wait(point, std::chrono::nanoseconds::max());
}

void VulkanExecutor::wait_idle() {
    const std::uint64_t point = dev->submitted.load();
    if (point > dev->reached()) dev->wait(point, std::chrono::nanoseconds::max());
}

VkDescriptorSet VulkanExecutor::allocate_set(VkDescriptorSetLayout layout) {
    std::vector<VkDescriptorPool>& pools = batch->pools;
    std::size_t& pool_index = batch->pool_index;
    for (;;) {
        if (pool_index == pools.size()) {
            VkDescriptorPoolSize sizes[] = {
                {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2048},
                {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2048},
                {VK_DESCRIPTOR_TYPE_SAMPLER, 2048},
                {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 512},
                {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 256},
                {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 256},
                {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 256},
            };
            VkDescriptorPoolCreateInfo dci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            dci.maxSets = 1024;
            dci.poolSizeCount = static_cast<std::uint32_t>(std::size(sizes));
            dci.pPoolSizes = sizes;
            VkDescriptorPool p = VK_NULL_HANDLE;
            if (!vk_ok_or_report(vkCreateDescriptorPool(dev->device, &dci, nullptr, &p),
                                 "vkCreateDescriptorPool"))
                return VK_NULL_HANDLE;
            pools.push_back(p);
        }
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = pools[pool_index];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkResult r = vkAllocateDescriptorSets(dev->device, &ai, &set);
        if (r == VK_SUCCESS) return set;
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
            vk_ok_or_report(r, "vkAllocateDescriptorSets");
            return VK_NULL_HANDLE;
        }
        ++pool_index;
    }
}

bool VulkanExecutor::uniform_slice(const void* data, std::size_t bytes, VkBuffer& buffer,
                                   VkDeviceSize& offset) {
    VkDeviceSize a = std::max<VkDeviceSize>(dev->limits.minUniformBufferOffsetAlignment, 16);
    VkDeviceSize size = align(std::max<std::size_t>(bytes, 16), 16);
    std::vector<Chunk>& chunks = batch->chunks;
    std::size_t& chunk_index = batch->chunk_index;
    while (chunk_index < chunks.size() &&
           align(chunks[chunk_index].used, a) + size > chunks[chunk_index].size)
        ++chunk_index;
    if (chunk_index == chunks.size()) {
        Chunk c;
        c.size = std::max<VkDeviceSize>(1u << 20, size);
        if (!make_host_buffer(c.size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, c.buffer, c.memory,
                              c.mapped))
            return false;
        chunks.push_back(c);
    }
    Chunk& c = chunks[chunk_index];
    offset = align(c.used, a);
    std::memset(static_cast<std::uint8_t*>(c.mapped) + offset, 0, static_cast<std::size_t>(size));
    std::memcpy(static_cast<std::uint8_t*>(c.mapped) + offset, data, bytes);
    c.used = offset + size;
    buffer = c.buffer;
    return true;
}

bool VulkanExecutor::make_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer,
                                      VkDeviceMemory& memory, void*& mapped) {
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = usage;
    if (!vk_ok_or_report(vkCreateBuffer(dev->device, &bci, nullptr, &buffer), "vkCreateBuffer"))
        return false;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev->device, buffer, &req);
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    int type =
        dev->memory_type(req.memoryTypeBits, host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, host);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<std::uint32_t>(type);
    if (type < 0 || !vk_ok_or_report(vkAllocateMemory(dev->device, &mai, nullptr, &memory),
                                     "vkAllocateMemory")) {
        vkDestroyBuffer(dev->device, buffer, nullptr);
        buffer = VK_NULL_HANDLE;
        return false;
    }
    vkBindBufferMemory(dev->device, buffer, memory, 0);
    return vk_ok_or_report(vkMapMemory(dev->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped),
                           "vkMapMemory");
}

void VulkanExecutor::execute(const RecordedList& list) {
    settle();
    before_drawing(list);
    if (!begin()) return;
    settle_carry_for(list);
    Recorder rec(*this);
    for (const Command& c : list.commands) std::visit(rec, c);
    rec.finish();
    finish();
}

bool VulkanExecutor::ensure_staging(VkDeviceSize bytes) {
    if (staging.size >= bytes) return true;
    if (staging.buffer) {
        vkDestroyBuffer(dev->device, staging.buffer, nullptr);
        vkFreeMemory(dev->device, staging.memory, nullptr);
        staging = {};
    }
    if (!make_host_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, staging.buffer, staging.memory,
                          staging.mapped))
        return false;
    staging.size = bytes;
    return true;
}

void VulkanExecutor::owe_carry(ResourceImpl& shown, ResourceImpl* next) {
    carry_from = carry_to = 0;
    ImageObject* from = image_of(&shown);
    ImageObject* into = image_of(next);
    // Buffers in one window's memory are one image: the next already holds the frame shown.
    if (from && into && from->window && from->window == into->window) return;
    if (!from || !into || into->extent.width != from->extent.width ||
        into->extent.height != from->extent.height || into->format != from->format)
        return;
    carry_from = shown.serial();
    carry_to = next->serial();
}

bool VulkanExecutor::record_owed_carry() {
    ImageObject* from = image_of(resource_by_serial(carry_from));
    ImageObject* into = image_of(resource_by_serial(carry_to));
    carry_from = carry_to = 0;
    if (!from || !into) return false;
    full_barrier(cmd);
    VkImageCopy copy{};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.dstSubresource = copy.srcSubresource;
    copy.extent = from->extent;
    vkCmdCopyImage(cmd, from->image, VK_IMAGE_LAYOUT_GENERAL, into->image, VK_IMAGE_LAYOUT_GENERAL,
                   1, &copy);
    full_barrier(cmd);
    return true;
}

void VulkanExecutor::settle_carry_for(const RecordedList& list) {
    if (!carry_to) return;
    const ResourceImpl* from = resource_by_serial(carry_from);
    const ResourceImpl* to = resource_by_serial(carry_to);
    switch (from && to ? carry_use(list, from, to) : CarryUse::overwritten) {
    case CarryUse::untouched:
        return;
    case CarryUse::overwritten:
        carry_from = carry_to = 0;
        return;
    case CarryUse::needed:
        record_owed_carry();
        return;
    }
}

void VulkanExecutor::settle_carry() {
    if (!carry_to) return;
    if (!image_of(resource_by_serial(carry_from)) || !image_of(resource_by_serial(carry_to))) {
        carry_from = carry_to = 0;
        return;
    }
    if (!begin()) return;
    record_owed_carry();
    submit_and_wait();
}

bool VulkanExecutor::read_image(ResourceImpl& r, UINT subresource, std::vector<std::uint8_t>& out) {
    ImageObject* img = image_of(&r);
    if (!img || img->samples != VK_SAMPLE_COUNT_1_BIT) return false;
    std::size_t row = static_cast<std::size_t>(r.layout().row_sizes[subresource]);
    UINT rows = r.layout().rows[subresource];
    VkDeviceSize bytes = static_cast<VkDeviceSize>(row) * rows;
    if (!ensure_staging(bytes) || !begin()) return false;
    VkBufferImageCopy region{};
    UINT level = subresource % img->levels, layer = subresource / img->levels;
    region.imageSubresource = {img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                       : VK_IMAGE_ASPECT_COLOR_BIT,
                               level, layer, 1};
    region.imageExtent = {std::max(1u, img->extent.width >> level),
                          std::max(1u, img->extent.height >> level), 1};
    vkCmdCopyImageToBuffer(cmd, img->image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &region);
    if (!submit_and_wait()) return false;
    out.resize(static_cast<std::size_t>(bytes));
    if (img->swapped)
        copy_swapping_red_blue(out.data(), static_cast<const std::uint8_t*>(staging.mapped),
                               out.size() / 4);
    else
        std::memcpy(out.data(), staging.mapped, out.size());
    return true;
}

bool VulkanExecutor::read(ResourceImpl& r, UINT subresource, std::vector<std::uint8_t>& out) {
    if (r.is_buffer()) {
        if (!r.data()) return false;
        // The bytes as the work submitted so far leaves them.
        wait_idle();
        return Executor::read(r, subresource, out);
    }
    settle_carry();
    return read_image(r, subresource, out);
}

bool VulkanExecutor::show(ImageObject& img, SDL_Window* window) {
    if (img.samples != VK_SAMPLE_COUNT_1_BIT ||
        (img.format != VK_FORMAT_R8G8B8A8_UNORM && img.format != VK_FORMAT_B8G8R8A8_UNORM))
        return false;
    bool initialised = true;
    if (img.mapped) {
        std::lock_guard<std::mutex> lock(dev->mutex);
        const auto& u = dev->uninitialised;
        initialised = std::find(u.begin(), u.end(), &img) == u.end();
    }
    if (img.window && img.window->shm && img.window->window == window) {
        // Sent to the server once the device has finished the frame (see settle): the call
        // returns at once, and the server reads this image while the next is drawn.
        WindowMemory& w = *img.window;
        const std::uint64_t point = dev->submitted.load();
        if (point == 0) return w.shm->show(w.slot) || true;  // nothing was ever drawn
        if (w.show_point == 0) shows.push_back(img.window);
        w.show_point = point;
        settle();
        return true;
    }
    if (img.window && img.window->window == window) {
        // The frame is in the window's memory already; a buffer never drawn still moves to
        // GENERAL first. SDL's X11 update returns once the server has read the pixels, so the
        // next frame may draw into them. After a resize it refuses the stale surface, and
        // nothing is shown until the buffers follow the window.
        if (!initialised) {
            if (!begin() || !submit_and_wait()) return true;
        }
        wait_idle();
        SDL_UpdateWindowSurface(window);
        return true;
    }
    // While other buffers lie in the window's memory, the surface stays the one they lie in.
    const std::shared_ptr<WindowMemory> shared = live_window_memory(*dev, window);
    std::uint8_t* target = nullptr;
    int target_pitch = 0, target_w = 0, target_h = 0;
    VkFormat shown = VK_FORMAT_UNDEFINED;
    if (shared) {
        target = shared->pixels;
        target_pitch = shared->pitch;
        target_w = shared->width;
        target_h = shared->height;
        shown = shared->order;
    } else {
        SDL_Surface* surface = platform_support::plain_window_surface(window);
        if (!surface || !surface->pixels) return false;
        target = static_cast<std::uint8_t*>(surface->pixels);
        target_pitch = surface->pitch;
        target_w = surface->w;
        target_h = surface->h;
        // The surface's byte order as a Vulkan format: rows are copied as they are, or with red
        // and blue swapped on the way (cheaper here than a blit on a software device, which
        // costs more than a copy and the swap together).
        using platform_support::same_colour_layout;
        shown = same_colour_layout(SDL_PIXELFORMAT_ABGR8888, surface->format)
                    ? VK_FORMAT_R8G8B8A8_UNORM
                : same_colour_layout(SDL_PIXELFORMAT_ARGB8888, surface->format)
                    ? VK_FORMAT_B8G8R8A8_UNORM
                    : VK_FORMAT_UNDEFINED;
    }
    if (shown == VK_FORMAT_UNDEFINED) return false;
    const std::uint32_t w = img.extent.width, h = img.extent.height;
    VkDeviceSize pitch = static_cast<VkDeviceSize>(w) * 4;
    const std::uint8_t* pixels = nullptr;
    if (img.mapped && initialised) {
        // Once the device has finished the frame it is there to read.
        wait_idle();
        pixels = img.mapped;
        pitch = img.row_pitch;
    } else {
        if (!ensure_staging(pitch * h) || !begin()) return false;
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cmd, img.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &region);
        if (!submit_and_wait()) return true;
        pixels = static_cast<const std::uint8_t*>(staging.mapped);
    }
    // A resized window has a new surface; until the frame follows, the common corner is shown.
    const int rows = std::min(static_cast<int>(h), target_h);
    const std::size_t columns = static_cast<std::size_t>(std::min(static_cast<int>(w), target_w));
    for (int y = 0; y < rows; ++y) {
        const auto* from = pixels + static_cast<std::size_t>(y) * pitch;
        auto* to = target + static_cast<std::size_t>(y) * target_pitch;
        if (shown == img.format)
            std::memcpy(to, from, columns * 4);
        else
            copy_swapping_red_blue(to, from, columns);
    }
    SDL_UpdateWindowSurface(window);
    return true;
}

void VulkanExecutor::present(ResourceImpl& buffer, SDL_Window* window, ResourceImpl* next) {
    settle_carry();
    owe_carry(buffer, next);
    if (!window) return;
    ImageObject* img = image_of(&buffer);
    if (img && show(*img, window)) return;
    // SDL's own path asks for the surface, which must not happen under buffers that lie in it.
    if (live_window_memory(*dev, window) || !read_image(buffer, 0, frame)) return;
    const auto& fp = buffer.layout().layouts[0].Footprint;
    present_pixels(window, frame.data(), fp.Width, fp.Height,
                   static_cast<UINT>(buffer.layout().row_sizes[0]), buffer.desc().Format);
}

void VulkanExecutor::poison(ResourceImpl& r) {
    settle_carry();
    if (r.data()) {
        wait_idle();
        Executor::poison(r);
        return;
    }
    ImageObject* img = image_of(&r);
    if (!img || img->compressed || (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) return;
    if (img->window && img->window->shm) {
        // Its image is its own: cleared once the frame in it has been shown and read.
        show_presented();
        img->window->shm->wait(img->window->slot);
    } else if (img->window) {
        // The poison must not reach the window or the chain's other buffers: the buffer gets
        // memory of its own (every submission has been waited for, so nothing still uses it).
        std::unique_ptr<ImageObject> own = make_image(dev, r.desc(), true);
        if (!own) return;
        img = own.get();
        r.backing = std::move(own);
    }
    if (!begin()) return;
    float v = poison_byte / 255.0f;
    VkClearColorValue colour{{v, v, v, v}};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, img->levels, 0, img->layers};
    vkCmdClearColorImage(cmd, img->image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
    submit_and_wait();
}

void VulkanExecutor::settle() {
    if (shows.empty()) return;
    const std::uint64_t reached = dev->reached();
    while (!shows.empty() && shows.front()->show_point <= reached) {
        WindowMemory& w = *shows.front();
        w.shm->show(w.slot);
        w.show_point = 0;
        shows.pop_front();
    }
}

void VulkanExecutor::before_drawing(const RecordedList& list) {
    for (ResourceImpl* r : list.resources) {
        if (!r->is_back_buffer) continue;
        ImageObject* img = image_of(r);
        if (!img || !img->window || !img->window->shm) continue;
        WindowMemory& w = *img->window;
        // A frame still to be shown is shown first: the program has gone round the chain.
        if (w.show_point) {
            dev->wait(w.show_point, std::chrono::nanoseconds::max());
            settle();
        }
        // The server may still read the image it was shown from.
        w.shm->wait(w.slot);
    }
}

void VulkanExecutor::show_presented() {
    wait_idle();
    settle();
}

std::shared_ptr<ExecutorObject> VulkanExecutor::window_memory(SDL_Window* window,
                                                              const DXGI_SWAP_CHAIN_DESC1& desc) {
    if (std::shared_ptr<WindowImages> images = open_window_images(dev, window, desc)) return images;
    return import_window(dev, window, desc);
}

bool VulkanExecutor::supports_samples(DXGI_FORMAT format, UINT count) const {
    if (count <= 1) return true;
    VkFormat f = vk_format(format);
    if (f == VK_FORMAT_UNDEFINED) return false;
    bool depth = aspect_of(f) & VK_IMAGE_ASPECT_DEPTH_BIT;
    VkImageFormatProperties props{};
    if (vkGetPhysicalDeviceImageFormatProperties(
            dev->physical, f, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
            depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                  : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
            0, &props) != VK_SUCCESS)
        return false;
    return (props.sampleCounts & count) != 0;
}

void full_barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

}  // namespace tv::d3d12_layer::detail::vk

namespace tv::d3d12_layer::detail {

std::unique_ptr<Executor> create_vulkan_executor(std::string& reason) {
    vk::DeviceRef dev = vk::shared_device(vulkan_validation_enabled(), reason);
    if (!dev) return nullptr;
    auto ex = std::make_unique<vk::VulkanExecutor>(dev);
    if (!ex->initialise()) {
        reason = "Unable to set up the Direct3D 12 queue on the Vulkan device " + dev->name + ".";
        return nullptr;
    }
    return ex;
}

}  // namespace tv::d3d12_layer::detail

namespace tv::d3d12_layer {

void wait_for_presents() {
    {
        std::lock_guard<std::recursive_mutex> gpu(detail::gpu_mutex());
        std::lock_guard<std::mutex> lock(detail::vk::live_mutex);
        for (detail::vk::VulkanExecutor* ex : detail::vk::live_executors) ex->show_presented();
    }
    platform_support::wait_for_shown_images();
}

}  // namespace tv::d3d12_layer
