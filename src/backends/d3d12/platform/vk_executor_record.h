// vk_executor_record.h: the Vulkan executor and the recorder that turns one recorded list into
// one Vulkan command buffer.
#pragma once

#include "backends/d3d12/platform/vk_executor.h"

#include "platform_support/software_device.h"

namespace tv::d3d12_layer::detail::vk {

void full_barrier(VkCommandBuffer cmd);

class VulkanExecutor final : public Executor {
public:
    explicit VulkanExecutor(DeviceRef device);
    ~VulkanExecutor() override;
    bool initialise();
    const char* name() const override { return "vulkan"; }
    bool software_rasteriser() const override { return dev->cpu; }
    void execute(const RecordedList& list) override;
    void present(ResourceImpl& back_buffer, SDL_Window* window, ResourceImpl* next) override;
    bool allocate(ResourceImpl& resource) override;
    bool read(ResourceImpl& resource, UINT subresource, std::vector<std::uint8_t>& out) override;
    void poison(ResourceImpl& resource) override;
    std::shared_ptr<ExecutorObject> window_memory(SDL_Window* window,
                                                  const DXGI_SWAP_CHAIN_DESC1& desc) override;
    bool supports_samples(DXGI_FORMAT format, UINT count) const override;
    bool lost() const override { return dev->lost.load(); }
    // Does what waited for the device to get this far (shows frames it has finished).
    void settle();
    // Waits until every frame presented so far has been sent to its window.
    void show_presented();

    std::shared_ptr<DeviceTimeline> timeline() override { return dev; }
    std::uint64_t submitted_point() const override { return dev->submitted.load(); }

    VkDescriptorSet allocate_set(VkDescriptorSetLayout layout);
    // Submits what `cmd` holds so far without waiting and goes on in a fresh command buffer.
    bool submit_and_continue();
    // A slice of this submission's uniform memory holding `bytes` (zero-padded to 16).
    bool uniform_slice(const void* data, std::size_t bytes, VkBuffer& buffer, VkDeviceSize& offset);

    // What a binding gets where the list left its descriptor empty: core Vulkan has no null one.
    struct StandIns {
        std::unique_ptr<BufferObject> buffer;
        std::unique_ptr<ImageObject> image;
        VkImageView view = VK_NULL_HANDLE;
        VkBufferView texel = VK_NULL_HANDLE;
    };

    DeviceRef dev;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    StandIns stand_in;

private:
    struct Chunk {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        VkDeviceSize size = 0, used = 0;
    };
    // What one execution records into and draws its uniforms and descriptor sets from, used
    // again once the device has finished it.
    struct Batch {
        VkCommandPool pool = VK_NULL_HANDLE;
        std::vector<VkCommandBuffer> cmds;
        std::size_t cmd_index = 0;
        std::vector<VkDescriptorPool> pools;
        std::size_t pool_index = 0;
        std::vector<Chunk> chunks;
        std::size_t chunk_index = 0;
        std::uint64_t point = 0;  // the timeline's value once its last submission is done
    };
    // Opens a batch and its first command buffer.
    bool begin();
    void initialise_images();
    // Submits the open batch without waiting; its point, 0 when the submission failed.
    std::uint64_t finish();
    // Submits the open batch and waits for it.
    bool submit_and_wait();
    // Waits until the device has finished everything submitted so far.
    void wait_idle();
    bool next_command_buffer();
    void destroy_batch(Batch& b);
    bool read_image(ResourceImpl& r, UINT subresource, std::vector<std::uint8_t>& out);
    bool ensure_staging(VkDeviceSize bytes);
    // A present owes the back buffer after it the frame it showed (the window keeps its
    // contents). The copy waits for the next list, which often clears that buffer whole first.
    void owe_carry(ResourceImpl& shown, ResourceImpl* next);
    // Records the owed copy into `cmd`, if both images still live; true when one was recorded.
    bool record_owed_carry();
    // Settles the owed copy for a list that is about to run in `cmd`.
    void settle_carry_for(const RecordedList& list);
    // Runs the owed copy on its own, before work that is not a recorded list.
    void settle_carry();
    // Shows an 8-bit colour image in the window's surface; false when it takes the general path.
    bool show(ImageObject& img, SDL_Window* window);
    // Back buffers the list draws into are shown and read by the server first.
    void before_drawing(const RecordedList& list);
    // Presented frames in images the server shares, waiting for the device in this order.
    std::deque<std::shared_ptr<WindowMemory>> shows;
    bool make_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer,
                          VkDeviceMemory& memory, void*& mapped);
    friend class Recorder;
    // Plain-order copies of blue-first images; the old ones stay until the submission is done.
    std::unique_ptr<ImageObject> exchange;
    std::vector<std::unique_ptr<ImageObject>> exchange_retired;

    // Oldest first; the last is the one open while a list is recorded.
    std::deque<std::unique_ptr<Batch>> batches;
    Batch* batch = nullptr;
    Chunk staging;
    std::vector<std::uint8_t> frame;
    // Serials of the shown buffer and of the one owed its frame (0: nothing owed).
    std::uint64_t carry_from = 0, carry_to = 0;
};

// One resolved descriptor of a draw's set.
struct Resolved {
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0, range = 0;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkBufferView texel = VK_NULL_HANDLE;
    bool skip = false;  // immutable samplers are not written
    bool operator==(const Resolved& o) const {
        return type == o.type && buffer == o.buffer && offset == o.offset && range == o.range &&
               view == o.view && sampler == o.sampler && texel == o.texel && skip == o.skip;
    }
};

class Recorder {
public:
    explicit Recorder(VulkanExecutor& ex) : ex_(ex), cmd_(ex.cmd) {}
    void operator()(const CmdBarrier& c);
    void operator()(const CmdCopyBuffer& c);
    void operator()(const CmdCopyTexture& c);
    void operator()(const CmdCopyResource& c);
    void operator()(const CmdResolve& c);
    void operator()(const CmdClearRtv& c);
    void operator()(const CmdClearDsv& c);
    void operator()(const CmdDraw& c);
    void operator()(const CmdDispatch& c);
    void finish() {
        end_scope();
        flush_clears();
    }
    // Vertices a software device gets in one submission, as many as the Vulkan backend's 2D
    // pieces.
    static constexpr UINT piece_vertices = platform_support::software_piece_vertices;

private:
    enum class Phase { none, transfer, render, compute };
    // Orders this command after the earlier ones of another kind (and, for transfers, after
    // earlier transfers touching the same resources).
    void enter(Phase phase, std::initializer_list<ResourceImpl*> reads = {},
               std::initializer_list<ResourceImpl*> writes = {});
    void end_scope();
    // A whole-attachment clear that waits for the next rendering scope.
    struct PendingClear {
        ResourceImpl* resource;
        VkImageView view;
        bool depth;
        VkImageAspectFlags aspect;
        VkClearValue value;
        UINT mip;
        VkExtent2D extent;
    };
    void add_clear(const PendingClear& clear);
    // Records the waiting clears as clear commands.
    void flush_clears();
    // Submits the work so far when a software device has had a piece's worth of vertices.
    bool split_if_full();
    // Scope, pipeline, dynamic state, vertex buffers and descriptors of a draw.
    bool prepare_draw(const BoundState& state, PipelineObject& p);
    bool begin_scope(const BoundState& state, VkExtent2D& extent,
                     const PipelineStateImpl* pso = nullptr);
    VkImageView target_view(const Descriptor& d, bool depth, VkExtent2D* extent);
    bool bind_descriptors(PipelineObject& p, const BoundState& state, VkPipelineBindPoint point);
    Resolved resolve(const Source& s, UINT element, const BoundState& state);
    Resolved resolve_descriptor(const Source& s, const Descriptor& d);
    Resolved dummy(VkDescriptorType type);
    // Whether copies between the two images must exchange red and blue (one is stored blue
    // first, the other is plain R8G8B8A8).
    static bool exchanges(const ImageObject& a, const ImageObject& b);
    // Copies between images with red and blue exchanged, as blits of the same size.
    void blit_regions(ImageObject& s, ImageObject& d, const VkImageCopy* regions,
                      std::uint32_t count);
    // Copies between images, blits where red and blue must be exchanged.
    void copy_images(ImageObject& s, ImageObject& d, const VkImageCopy* regions,
                     std::uint32_t count);
    // A copy between two back buffers that lie in the same window memory.
    void copy_within_window(ImageObject& s, ImageObject& d, const VkImageCopy& region);
    // The executor's R8G8B8A8 image of `swapped`'s size, through which buffer copies and
    // resolves of a blue-first image go; null when it cannot be made.
    ImageObject* exchange_image(const ImageObject& swapped);

    VulkanExecutor& ex_;
    VkCommandBuffer cmd_;
    Phase phase_ = Phase::none;
    std::vector<ResourceImpl*> run_reads_, run_writes_;
    bool in_scope_ = false;
    // Until the list's first scope begins: a scope that clears by its load op then gets the
    // device's scene prime first. Not after a split, whose scope goes on drawing into images the
    // queue may still be drawing (the prime would hold the driver's binning back until then).
    bool prime_due_ = true;
    std::vector<VkImageView> scope_views_;
    VkImageView scope_depth_ = VK_NULL_HANDLE;
    VkExtent2D scope_extent_{};
    VkPipeline bound_pipeline_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineBindPoint set_point_ = VK_PIPELINE_BIND_POINT_GRAPHICS;
    std::vector<Resolved> last_resolved_;
    struct ConstantSlice {
        std::vector<UINT> values;
        VkBuffer buffer;
        VkDeviceSize offset, range;
    };
    std::vector<ConstantSlice> constant_slices_;
    UINT piece_used_ = 0;  // vertices since the last submission
    std::vector<PendingClear> pending_;
};

}  // namespace tv::d3d12_layer::detail::vk
