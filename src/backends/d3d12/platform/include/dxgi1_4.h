// dxgi1_4.h: the project's own DXGI interface for platforms without one: a factory and a
// flip-model swap chain. Off Windows the window handle given to the factory is the SDL_Window*.
#pragma once

#include <dxgiformat.h>
#include <windows.h>

#define DXGI_USAGE_SHADER_INPUT 0x00000010u
#define DXGI_USAGE_RENDER_TARGET_OUTPUT 0x00000020u
typedef UINT DXGI_USAGE;

// The cast keeps the bit pattern and makes the code negative, which is what FAILED tests:
// 0x887A0001 becomes -2005270527.
#define DXGI_ERROR_INVALID_CALL (static_cast<HRESULT>(0x887A0001u))
#define DXGI_ERROR_DEVICE_REMOVED (static_cast<HRESULT>(0x887A0005u))
#define DXGI_ERROR_UNSUPPORTED (static_cast<HRESULT>(0x887A0004u))
#define DXGI_PRESENT_TEST 0x00000001u
#define DXGI_PRESENT_ALLOW_TEARING 0x00000200u
#define DXGI_MWA_NO_ALT_ENTER 0x2u

enum DXGI_SCALING {
    DXGI_SCALING_STRETCH = 0,
    DXGI_SCALING_NONE = 1,
    DXGI_SCALING_ASPECT_RATIO_STRETCH = 2
};
// The gap at 2 is part of DXGI's numbering, so keep the values explicit.
enum DXGI_SWAP_EFFECT {
    DXGI_SWAP_EFFECT_DISCARD = 0,
    DXGI_SWAP_EFFECT_SEQUENTIAL = 1,
    DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3,
    DXGI_SWAP_EFFECT_FLIP_DISCARD = 4
};
enum DXGI_ALPHA_MODE {
    DXGI_ALPHA_MODE_UNSPECIFIED = 0,
    DXGI_ALPHA_MODE_PREMULTIPLIED = 1,
    DXGI_ALPHA_MODE_STRAIGHT = 2,
    DXGI_ALPHA_MODE_IGNORE = 3
};
// Single bits to be combined in DXGI_SWAP_CHAIN_DESC1::Flags: a waitable chain that may tear has
// 64 | 2048 = 2112. The tearing bit here differs from DXGI_PRESENT_ALLOW_TEARING, which goes to
// Present.
enum DXGI_SWAP_CHAIN_FLAG {
    DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH = 2,
    DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT = 64,
    DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING = 2048
};

struct DXGI_SWAP_CHAIN_DESC1 {
    UINT Width;
    UINT Height;
    DXGI_FORMAT Format;
    BOOL Stereo;
    DXGI_SAMPLE_DESC SampleDesc;
    DXGI_USAGE BufferUsage;
    UINT BufferCount;
    DXGI_SCALING Scaling;
    DXGI_SWAP_EFFECT SwapEffect;
    DXGI_ALPHA_MODE AlphaMode;
    UINT Flags;
};
// A fraction keeps rates that are not whole numbers exact: 60000 / 1001 is about 59.94 Hz.
struct DXGI_RATIONAL {
    UINT Numerator;
    UINT Denominator;
};
// ScanlineOrdering and Scaling are plain UINTs, so the compiler does not check which enumeration a
// value comes from.
struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC {
    DXGI_RATIONAL RefreshRate;
    UINT ScanlineOrdering;
    UINT Scaling;
    BOOL Windowed;
};

// The ids differ in the first field and the last byte. A new interface needs a pair of its own,
// because QueryInterface can tell interfaces apart by nothing but these values. The macro also
// forward-declares the struct, so the ids can stand before the definitions.
TV_DECLARE_INTERFACE_ID(IDXGIObject, 0x7f0a2001, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x01);
TV_DECLARE_INTERFACE_ID(IDXGIOutput, 0x7f0a2002, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x02);
TV_DECLARE_INTERFACE_ID(IDXGIFactory, 0x7f0a2003, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x03);
TV_DECLARE_INTERFACE_ID(IDXGIFactory1, 0x7f0a2004, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x04);
TV_DECLARE_INTERFACE_ID(IDXGIFactory2, 0x7f0a2005, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x05);
TV_DECLARE_INTERFACE_ID(IDXGIFactory3, 0x7f0a2006, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x06);
TV_DECLARE_INTERFACE_ID(IDXGIFactory4, 0x7f0a2007, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x07);
TV_DECLARE_INTERFACE_ID(IDXGISwapChain, 0x7f0a2008, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x08);
TV_DECLARE_INTERFACE_ID(IDXGISwapChain1, 0x7f0a2009, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x09);
TV_DECLARE_INTERFACE_ID(IDXGISwapChain2, 0x7f0a200a, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x0a);
TV_DECLARE_INTERFACE_ID(IDXGISwapChain3, 0x7f0a200b, 0x7476, 0x0d91, 0x80, 0, 0, 0, 0, 0, 0, 0x0b);

struct IDXGIObject : public IUnknown {};
struct IDXGIOutput : public IDXGIObject {};

struct IDXGISwapChain : public IDXGIObject {
    virtual HRESULT Present(UINT sync_interval, UINT flags) = 0;
    // The void** hides the type of the result, so riid must name the interface that surface points
    // to; IID_PPV_ARGS derives both from one pointer.
    virtual HRESULT GetBuffer(UINT buffer, REFIID riid, void** surface) = 0;
    // By DXGI's rules, references obtained from GetBuffer are released before this call.
    virtual HRESULT ResizeBuffers(UINT buffer_count, UINT width, UINT height, DXGI_FORMAT format,
                                  UINT flags) = 0;
};
struct IDXGISwapChain1 : public IDXGISwapChain {
    virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) = 0;
};
// Adds no methods, but keeps the chain of bases whole, so an IDXGISwapChain3 pointer converts to
// each earlier version.
struct IDXGISwapChain2 : public IDXGISwapChain1 {};
struct IDXGISwapChain3 : public IDXGISwapChain2 {
    // Read it again after each Present, as the current buffer moves on. CreateSwapChainForHwnd
    // hands out an IDXGISwapChain1, so callers need QueryInterface to reach this method.
    virtual UINT GetCurrentBackBufferIndex() = 0;
};

struct IDXGIFactory : public IDXGIObject {
    virtual HRESULT MakeWindowAssociation(HWND window, UINT flags) = 0;
};
struct IDXGIFactory1 : public IDXGIFactory {};
struct IDXGIFactory2 : public IDXGIFactory1 {
    // With Direct3D 12, DXGI expects the command queue as device, not the ID3D12Device; the
    // IUnknown* type accepts either without complaint.
    virtual HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window,
                                           const DXGI_SWAP_CHAIN_DESC1* desc,
                                           const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreen_desc,
                                           IDXGIOutput* restrict_to_output,
                                           IDXGISwapChain1** swap_chain) = 0;
};
struct IDXGIFactory3 : public IDXGIFactory2 {};
struct IDXGIFactory4 : public IDXGIFactory3 {};

#define DXGI_CREATE_FACTORY_DEBUG 0x1u
HRESULT CreateDXGIFactory2(UINT flags, REFIID riid, void** factory);
