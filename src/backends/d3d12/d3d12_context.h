// d3d12_context.h: the Direct3D 12 objects that exist once per window: device, queue, main
// command list, flip-model swap chain with its two back buffers and their depth buffer, and the
// frame fence.
#pragma once

#include <d3d12.h>
#include <dxgi1_4.h>
#include <windows.h>

#include "backends/d3d12/d3d12_com.h"

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tv::detail {

// A committed 2D texture in DEFAULT memory (null on failure, whose HRESULT it returns); `clear`
// may be null.
HRESULT d3d12_create_texture_2d(ID3D12Device* device, int width, int height, DXGI_FORMAT format,
                                int levels, int samples, D3D12_RESOURCE_FLAGS flags,
                                D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear,
                                ID3D12Resource** out);

// Exactly one frame in flight: begin_frame waits for the previous one, present submits it.
class D3D12Context {
public:
    D3D12Context() = default;
    ~D3D12Context();
    D3D12Context(const D3D12Context&) = delete;
    D3D12Context& operator=(const D3D12Context&) = delete;

    bool initialise(SDL_Window* window, std::string& error);
    // The back buffers' views and the screen's depth buffer, all or none.
    bool create_backbuffers(std::string& error);
    void release_backbuffers();
    bool is_valid() const;
    bool begin_frame();
    void bind_backbuffer();
    void clear(float r, float g, float b, float a);
    void present(bool vsync);
    // Present for a frame ended in the middle of the caller's drawing: the next frame's back
    // buffer starts from what this one shows, as if the frame had gone on.
    void present_keeping(bool vsync);
    // The buffer last presented, which flip-sequential keeps as the window shows it; null
    // before the first present and after a resize.
    ID3D12Resource* shown_back_buffer() const;
    bool execute_with(ID3D12CommandList* const* lists, uint32_t count);
    bool wait_for_gpu();
    bool wait_frame();
    bool wait_idle();
    uint64_t completed_value() const;
    bool resize(int width, int height, std::string& error);
    void shutdown();
    void flush_pending() const;

    // The RTV of the current back buffer.
    D3D12_CPU_DESCRIPTOR_HANDLE current_rtv() const;
    ID3D12Resource* current_back_buffer() const;
    // The DSV of the screen's depth buffer.
    D3D12_CPU_DESCRIPTOR_HANDLE depth_dsv() const;

    // The format of the screen's depth buffer. It is bound with the back buffer, as the other
    // backends' screens have theirs, so that a software rasteriser clips the screen's draws as
    // it clips theirs (without one it may take a guard band instead); 2D neither tests nor
    // writes it.
    static constexpr DXGI_FORMAT depth_format = DXGI_FORMAT_D32_FLOAT;

    SDL_Window* window = nullptr;
    ID3D12Device* device = nullptr;
    ID3D12CommandQueue* queue = nullptr;
    ID3D12CommandAllocator* allocator = nullptr;
    ID3D12GraphicsCommandList* command_list = nullptr;
    IDXGISwapChain3* swap_chain = nullptr;
    ID3D12DescriptorHeap* rtv_heap = nullptr;
    ID3D12Resource* back_buffers[2] = {nullptr, nullptr};
    ID3D12DescriptorHeap* dsv_heap = nullptr;
    ID3D12Resource* depth_buffer = nullptr;
    ID3D12Fence* fence = nullptr;
    HANDLE fence_event = nullptr;
    uint64_t fence_value = 0;
    uint32_t rtv_increment = 0;
    uint32_t back_buffer_index = 0;
    int width = 0, height = 0;
    mutable std::function<void()> pending;
    bool frame_open = false;
    uint64_t frame_serial = 0;
    // The first fence value that is reached only after the latest submission of the main list;
    // objects the main list used are safe to release once the fence gets there.
    uint64_t submitted_value = 0;
    // Counts submissions of the main list; buffers its commands used decay to COMMON at each.
    uint64_t submissions = 0;
    // Frames ended by present, and the fence value that covers everything the last one
    // submitted.
    uint64_t frames_ended = 0, frame_end_value = 0;
    // Index of the buffer last presented; -1 when none holds a shown frame.
    int shown_index = -1;
    // The next frame's back buffer begins as a copy of the shown one (after present_keeping).
    bool carry_pending = false;
    // Why the last wait for the GPU or the last begin_frame failed; empty after a success.
    std::string failure;

private:
    void transition_back_buffer(D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to);
    bool wait_for(uint64_t value);
};

}  // namespace tv::detail
