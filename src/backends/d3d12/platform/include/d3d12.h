// d3d12.h: the project's own Direct3D 12 interface for platforms without one. It declares the
// part of the interface the backend and Dear ImGui's Direct3D 12 renderer use, with the
// platform's names, and is implemented by the layer in src/backends/d3d12/platform.
#pragma once

#include <d3dcommon.h>
#include <dxgiformat.h>

// Constants.
#define D3D12_TEXTURE_DATA_PITCH_ALIGNMENT 256u
// Texture data in a buffer starts at a multiple of this, while its rows step by the pitch
// alignment above. A row of 100 four-byte texels holds 400 bytes and is padded to 512; data that
// would follow at byte 1300 moves up to 1536.
#define D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT 512u
// Applies to both the address and the size of a constant buffer view, so an 80-byte block still
// occupies 256 bytes.
#define D3D12_CONSTANT_BUFFER_DATA_PLACEMENT_ALIGNMENT 256u
#define D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT 65536u
// Stands in a barrier's Subresource field for the whole resource; it is not an index.
#define D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES 0xffffffffu
// Same bits as the value above but read in another field: it places a descriptor range directly
// after the one before it in the table.
#define D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND 0xffffffffu
#define D3D12_DEFAULT_DEPTH_BIAS 0
#define D3D12_DEFAULT_DEPTH_BIAS_CLAMP 0.0f
#define D3D12_DEFAULT_SLOPE_SCALED_DEPTH_BIAS 0.0f
#define D3D12_DEFAULT_STENCIL_READ_MASK 0xffu
#define D3D12_DEFAULT_STENCIL_WRITE_MASK 0xffu
// The largest finite float, useful as a MaxLOD that leaves the mip chain unclamped.
#define D3D12_FLOAT32_MAX 3.402823466e+38f
#define D3D12_MIN_DEPTH 0.0f
#define D3D12_MAX_DEPTH 1.0f
#define D3D12_SIMULTANEOUS_RENDER_TARGET_COUNT 8
// Equals the macro below with (0, 1, 2, 3), the identity mapping: 0 + 0x8 + 0x80 + 0x600 + 0x1000
// = 0x1688.
#define D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING 0x1688u
// Packs three bits per output component. Sources 0 to 3 pick a channel of the texel, 4 forces zero
// and 5 forces one, so (0, 0, 0, 5) spreads red over the colour with opaque alpha and gives
// 0x1a00. Bit 12 is set in each result, which keeps (0, 0, 0, 0) apart from a field left at zero.
#define D3D12_ENCODE_SHADER_4_COMPONENT_MAPPING(c0, c1, c2, c3)                                    \
    ((((c0)&7u) | (((c1)&7u) << 3) | (((c2)&7u) << 6) | (((c3)&7u) << 9)) | (1u << 12))
#define D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION 16384u
// Counted in 32-bit values: a descriptor table costs 1, a root descriptor 2 and root constants 1
// per value. One table, 16 constants and two root CBVs cost 1 + 16 + 4 = 21.
#define D3D12_MAX_ROOT_COST 64u

// A plain integer, so an offset in bytes can be added to a buffer's address to reach data inside
// it.
typedef UINT64 D3D12_GPU_VIRTUAL_ADDRESS;
typedef RECT D3D12_RECT;

// The CPU and GPU handles are separate types, so the compiler rejects one passed for the other.
// Slot i is reached by adding i times the device's increment for the heap type to ptr; the
// increment must be queried, not assumed.
struct D3D12_CPU_DESCRIPTOR_HANDLE {
    SIZE_T ptr;
};
struct D3D12_GPU_DESCRIPTOR_HANDLE {
    UINT64 ptr;
};

enum D3D12_COMMAND_LIST_TYPE {
    D3D12_COMMAND_LIST_TYPE_DIRECT = 0,
    // A bundle is replayed from inside a direct list and is not submitted to a queue itself.
    D3D12_COMMAND_LIST_TYPE_BUNDLE = 1,
    D3D12_COMMAND_LIST_TYPE_COMPUTE = 2,
    D3D12_COMMAND_LIST_TYPE_COPY = 3
};
enum D3D12_COMMAND_QUEUE_FLAGS {
    D3D12_COMMAND_QUEUE_FLAG_NONE = 0,
    D3D12_COMMAND_QUEUE_FLAG_DISABLE_GPU_TIMEOUT = 0x1
};
enum D3D12_COMMAND_QUEUE_PRIORITY {
    D3D12_COMMAND_QUEUE_PRIORITY_NORMAL = 0,
    D3D12_COMMAND_QUEUE_PRIORITY_HIGH = 100
};
struct D3D12_COMMAND_QUEUE_DESC {
    D3D12_COMMAND_LIST_TYPE Type;
    // Declared as INT rather than as the priority enum, whose values convert to it implicitly.
    INT Priority;
    D3D12_COMMAND_QUEUE_FLAGS Flags;
    UINT NodeMask;
};

enum D3D12_FENCE_FLAGS { D3D12_FENCE_FLAG_NONE = 0, D3D12_FENCE_FLAG_SHARED = 0x1 };

// The values run from 0 without gaps, so NUM_TYPES can size an array indexed by type. It is not a
// heap type itself, and the layer's increment for it is 0.
enum D3D12_DESCRIPTOR_HEAP_TYPE {
    D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV = 0,
    D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER = 1,
    D3D12_DESCRIPTOR_HEAP_TYPE_RTV = 2,
    D3D12_DESCRIPTOR_HEAP_TYPE_DSV = 3,
    D3D12_DESCRIPTOR_HEAP_TYPE_NUM_TYPES = 4
};
enum D3D12_DESCRIPTOR_HEAP_FLAGS {
    D3D12_DESCRIPTOR_HEAP_FLAG_NONE = 0,
    // Direct3D 12 permits this for CBV_SRV_UAV and SAMPLER heaps only; RTV and DSV descriptors are
    // read through CPU handles while commands are recorded. The layer gives a GPU start address
    // just to heaps that are shader visible.
    D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE = 0x1
};
struct D3D12_DESCRIPTOR_HEAP_DESC {
    D3D12_DESCRIPTOR_HEAP_TYPE Type;
    UINT NumDescriptors;
    D3D12_DESCRIPTOR_HEAP_FLAGS Flags;
    UINT NodeMask;
};

// Heaps and resources.
enum D3D12_HEAP_TYPE {
    D3D12_HEAP_TYPE_DEFAULT = 1,
    // For data the CPU writes and the GPU reads. Resources here are created in GENERIC_READ and
    // must stay in it, so they take no transitions.
    D3D12_HEAP_TYPE_UPLOAD = 2,
    // For results the CPU reads back. Resources here are created in COPY_DEST and stay there.
    D3D12_HEAP_TYPE_READBACK = 3,
    D3D12_HEAP_TYPE_CUSTOM = 4
};
enum D3D12_CPU_PAGE_PROPERTY {
    D3D12_CPU_PAGE_PROPERTY_UNKNOWN = 0,
    D3D12_CPU_PAGE_PROPERTY_NOT_AVAILABLE = 1,
    D3D12_CPU_PAGE_PROPERTY_WRITE_COMBINE = 2,
    D3D12_CPU_PAGE_PROPERTY_WRITE_BACK = 3
};
enum D3D12_MEMORY_POOL {
    D3D12_MEMORY_POOL_UNKNOWN = 0,
    D3D12_MEMORY_POOL_L0 = 1,
    D3D12_MEMORY_POOL_L1 = 2
};
// With a heap type other than CUSTOM, the page property and the pool must both be UNKNOWN, since
// the type already implies them. Node masks of 0 and 1 both mean the single adapter.
struct D3D12_HEAP_PROPERTIES {
    D3D12_HEAP_TYPE Type;
    D3D12_CPU_PAGE_PROPERTY CPUPageProperty;
    D3D12_MEMORY_POOL MemoryPoolPreference;
    UINT CreationNodeMask;
    UINT VisibleNodeMask;
};
enum D3D12_HEAP_FLAGS {
    D3D12_HEAP_FLAG_NONE = 0,
    D3D12_HEAP_FLAG_SHARED = 0x1,
    D3D12_HEAP_FLAG_DENY_BUFFERS = 0x4,
    D3D12_HEAP_FLAG_ALLOW_DISPLAY = 0x8
};

enum D3D12_RESOURCE_DIMENSION {
    D3D12_RESOURCE_DIMENSION_UNKNOWN = 0,
    D3D12_RESOURCE_DIMENSION_BUFFER = 1,
    D3D12_RESOURCE_DIMENSION_TEXTURE1D = 2,
    D3D12_RESOURCE_DIMENSION_TEXTURE2D = 3,
    D3D12_RESOURCE_DIMENSION_TEXTURE3D = 4
};
// Buffers must use ROW_MAJOR; ordinary textures use UNKNOWN, which leaves the arrangement of
// texels to the implementation.
enum D3D12_TEXTURE_LAYOUT { D3D12_TEXTURE_LAYOUT_UNKNOWN = 0, D3D12_TEXTURE_LAYOUT_ROW_MAJOR = 1 };
enum D3D12_RESOURCE_FLAGS {
    D3D12_RESOURCE_FLAG_NONE = 0,
    D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET = 0x1,
    D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL = 0x2,
    D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS = 0x4,
    // Valid only together with ALLOW_DEPTH_STENCIL.
    D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE = 0x8,
    D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS = 0x20
};
// In C++ the built-in | on two unscoped enumerators yields an integer that does not convert back
// to the enum, so combined flags need this operator to be assigned to a Flags field.
inline D3D12_RESOURCE_FLAGS operator|(D3D12_RESOURCE_FLAGS a, D3D12_RESOURCE_FLAGS b) {
    return static_cast<D3D12_RESOURCE_FLAGS>(static_cast<int>(a) | static_cast<int>(b));
}
inline D3D12_RESOURCE_FLAGS& operator|=(D3D12_RESOURCE_FLAGS& a, D3D12_RESOURCE_FLAGS b) {
    return a = a | b;
}
// Dimension decides how the rest is read. For a buffer, Width is the size in bytes, Height,
// DepthOrArraySize and MipLevels are 1, Format is UNKNOWN and Layout is ROW_MAJOR. The sample
// count is at least 1 even without multisampling, so a zeroed description is not valid.
struct D3D12_RESOURCE_DESC {
    D3D12_RESOURCE_DIMENSION Dimension;
    UINT64 Alignment;
    UINT64 Width;
    UINT Height;
    // The depth of a 3D texture, or the number of array slices of a 1D or 2D one.
    UINT16 DepthOrArraySize;
    // Zero asks for the full chain down to one texel: a 256 by 256 texture then gets 9 levels.
    UINT16 MipLevels;
    DXGI_FORMAT Format;
    DXGI_SAMPLE_DESC SampleDesc;
    D3D12_TEXTURE_LAYOUT Layout;
    D3D12_RESOURCE_FLAGS Flags;
};

// One bit per use. Read states may be combined, but a write state such as RENDER_TARGET,
// UNORDERED_ACCESS, DEPTH_WRITE or COPY_DEST must stand alone.
enum D3D12_RESOURCE_STATES {
    D3D12_RESOURCE_STATE_COMMON = 0,
    D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER = 0x1,
    D3D12_RESOURCE_STATE_INDEX_BUFFER = 0x2,
    D3D12_RESOURCE_STATE_RENDER_TARGET = 0x4,
    D3D12_RESOURCE_STATE_UNORDERED_ACCESS = 0x8,
    D3D12_RESOURCE_STATE_DEPTH_WRITE = 0x10,
    D3D12_RESOURCE_STATE_DEPTH_READ = 0x20,
    D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE = 0x40,
    D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE = 0x80,
    D3D12_RESOURCE_STATE_STREAM_OUT = 0x100,
    D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT = 0x200,
    D3D12_RESOURCE_STATE_COPY_DEST = 0x400,
    D3D12_RESOURCE_STATE_COPY_SOURCE = 0x800,
    D3D12_RESOURCE_STATE_RESOLVE_DEST = 0x1000,
    D3D12_RESOURCE_STATE_RESOLVE_SOURCE = 0x2000,
    // The union of six read states, 0xac3. DEPTH_READ is not among them.
    D3D12_RESOURCE_STATE_GENERIC_READ = 0x1 | 0x2 | 0x40 | 0x80 | 0x200 | 0x800,
    // The same value as COMMON, so the two cannot be told apart at run time, and a transition from
    // one to the other changes nothing.
    D3D12_RESOURCE_STATE_PRESENT = 0
};
inline D3D12_RESOURCE_STATES operator|(D3D12_RESOURCE_STATES a, D3D12_RESOURCE_STATES b) {
    return static_cast<D3D12_RESOURCE_STATES>(static_cast<int>(a) | static_cast<int>(b));
}

// Format tells which union member counts: DepthStencil for a depth format, Color for the others.
// Both share storage, so writing Depth overwrites Color[0].
struct D3D12_CLEAR_VALUE {
    DXGI_FORMAT Format;
    union {
        FLOAT Color[4];
        struct {
            FLOAT Depth;
            UINT8 Stencil;
        } DepthStencil;
    };
};

// A half-open range of bytes, so Begin equal to End is empty. Passed to Map, an empty range says
// that the CPU will read nothing; a null pointer there means it may read the whole subresource.
struct D3D12_RANGE {
    SIZE_T Begin;
    SIZE_T End;
};

struct D3D12_SUBRESOURCE_FOOTPRINT {
    DXGI_FORMAT Format;
    UINT Width;
    UINT Height;
    UINT Depth;
    // The distance in bytes between row starts, padding included. It must be a multiple of 256 and
    // may exceed the bytes that a row really holds.
    UINT RowPitch;
};
// Describes texture data lying in a buffer. For an uncompressed format, row y of slice z starts at
// Offset + (z * Height + y) * RowPitch: with offset 512 and pitch 256, row 3 of the first slice
// starts at 1280.
struct D3D12_PLACED_SUBRESOURCE_FOOTPRINT {
    UINT64 Offset;
    D3D12_SUBRESOURCE_FOOTPRINT Footprint;
};

struct ID3D12Resource;
enum D3D12_TEXTURE_COPY_TYPE {
    D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX = 0,
    D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT = 1
};
// Type selects the union member: PlacedFootprint when pResource is a buffer, SubresourceIndex when
// it is a texture. Setting one member and the other's Type makes the same bytes be read as
// something else.
struct D3D12_TEXTURE_COPY_LOCATION {
    ID3D12Resource* pResource;
    D3D12_TEXTURE_COPY_TYPE Type;
    union {
        D3D12_PLACED_SUBRESOURCE_FOOTPRINT PlacedFootprint;
        // Counts mips first and then slices: mip 2 of slice 3 in a texture with 5 mips is 2 + 3 *
        // 5 = 17.
        UINT SubresourceIndex;
    };
};
// The right, bottom and back edges are exclusive, so the width is right - left. A box in a 2D
// texture needs front 0 and back 1; with both at 0 it is empty and copies nothing.
struct D3D12_BOX {
    UINT left;
    UINT top;
    UINT front;
    UINT right;
    UINT bottom;
    UINT back;
};

// Barriers.
enum D3D12_RESOURCE_BARRIER_TYPE {
    D3D12_RESOURCE_BARRIER_TYPE_TRANSITION = 0,
    D3D12_RESOURCE_BARRIER_TYPE_ALIASING = 1,
    D3D12_RESOURCE_BARRIER_TYPE_UAV = 2
};
// The flags split one transition in two. BEGIN_ONLY starts it and a later END_ONLY with the same
// resource and states finishes it; in between, the resource must not be used.
enum D3D12_RESOURCE_BARRIER_FLAGS {
    D3D12_RESOURCE_BARRIER_FLAG_NONE = 0,
    D3D12_RESOURCE_BARRIER_FLAG_BEGIN_ONLY = 0x1,
    D3D12_RESOURCE_BARRIER_FLAG_END_ONLY = 0x2
};
// StateBefore must be the state that the subresource is really in at that point of execution, and
// it must differ from StateAfter. The caller therefore has to keep track of states; nothing in
// this struct looks them up.
struct D3D12_RESOURCE_TRANSITION_BARRIER {
    ID3D12Resource* pResource;
    UINT Subresource;
    D3D12_RESOURCE_STATES StateBefore;
    D3D12_RESOURCE_STATES StateAfter;
};
struct D3D12_RESOURCE_ALIASING_BARRIER {
    ID3D12Resource* pResourceBefore;
    ID3D12Resource* pResourceAfter;
};
// Orders unordered accesses before the barrier against those after it, without a change of state.
// A null resource covers the accesses to all of them.
struct D3D12_RESOURCE_UAV_BARRIER {
    ID3D12Resource* pResource;
};
// Type selects the union member, so it has to be set along with it. A zeroed barrier reads as a
// transition with a null resource.
struct D3D12_RESOURCE_BARRIER {
    D3D12_RESOURCE_BARRIER_TYPE Type;
    D3D12_RESOURCE_BARRIER_FLAGS Flags;
    union {
        D3D12_RESOURCE_TRANSITION_BARRIER Transition;
        D3D12_RESOURCE_ALIASING_BARRIER Aliasing;
        D3D12_RESOURCE_UAV_BARRIER UAV;
    };
};

// Views.
enum D3D12_SRV_DIMENSION {
    D3D12_SRV_DIMENSION_UNKNOWN = 0,
    D3D12_SRV_DIMENSION_BUFFER = 1,
    D3D12_SRV_DIMENSION_TEXTURE2D = 4,
    D3D12_SRV_DIMENSION_TEXTURE2DARRAY = 5,
    D3D12_SRV_DIMENSION_TEXTURE2DMS = 6
};
// A raw view addresses the buffer by bytes and goes with the format R32_TYPELESS and a stride of
// 0.
enum D3D12_BUFFER_SRV_FLAGS { D3D12_BUFFER_SRV_FLAG_NONE = 0, D3D12_BUFFER_SRV_FLAG_RAW = 0x1 };
// FirstElement and NumElements count elements, not bytes: with a stride of 16, data at byte 256
// begins at element 16. A structured view has a non-zero stride and Format UNKNOWN; a typed view
// has stride 0 and takes its element size from Format.
struct D3D12_BUFFER_SRV {
    UINT64 FirstElement;
    UINT NumElements;
    UINT StructureByteStride;
    D3D12_BUFFER_SRV_FLAGS Flags;
};
struct D3D12_TEX2D_SRV {
    UINT MostDetailedMip;
    // The count starts at MostDetailedMip. All bits set, UINT(-1), means every level from there to
    // the end of the chain.
    UINT MipLevels;
    // Picks the plane of a format that has several; in a depth-stencil texture, depth is plane 0
    // and stencil is plane 1.
    UINT PlaneSlice;
    FLOAT ResourceMinLODClamp;
};
struct D3D12_TEX2D_ARRAY_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
    UINT FirstArraySlice;
    UINT ArraySize;
    UINT PlaneSlice;
    FLOAT ResourceMinLODClamp;
};
// A multisampled texture has a single mip level, so there is nothing to select; the member merely
// fills the struct.
struct D3D12_TEX2DMS_SRV {
    UINT UnusedField_NothingToDefine;
};
struct D3D12_SHADER_RESOURCE_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D12_SRV_DIMENSION ViewDimension;
    // Must be a value built by the encoding macro or the default mapping. Zero lacks bit 12 and is
    // not a valid mapping, so clearing the description is not enough.
    UINT Shader4ComponentMapping;
    union {
        D3D12_BUFFER_SRV Buffer;
        D3D12_TEX2D_SRV Texture2D;
        D3D12_TEX2D_ARRAY_SRV Texture2DArray;
        D3D12_TEX2DMS_SRV Texture2DMS;
    };
};

enum D3D12_UAV_DIMENSION {
    D3D12_UAV_DIMENSION_UNKNOWN = 0,
    D3D12_UAV_DIMENSION_BUFFER = 1,
    D3D12_UAV_DIMENSION_TEXTURE2D = 4
};
enum D3D12_BUFFER_UAV_FLAGS { D3D12_BUFFER_UAV_FLAG_NONE = 0, D3D12_BUFFER_UAV_FLAG_RAW = 0x1 };
struct D3D12_BUFFER_UAV {
    UINT64 FirstElement;
    UINT NumElements;
    UINT StructureByteStride;
    // Place of the hidden append or consume counter, in bytes, within the separate counter
    // resource. It is 0 when no counter is used.
    UINT64 CounterOffsetInBytes;
    D3D12_BUFFER_UAV_FLAGS Flags;
};
struct D3D12_TEX2D_UAV {
    UINT MipSlice;
    UINT PlaneSlice;
};
struct D3D12_UNORDERED_ACCESS_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D12_UAV_DIMENSION ViewDimension;
    union {
        D3D12_BUFFER_UAV Buffer;
        D3D12_TEX2D_UAV Texture2D;
    };
};

// Names its memory by GPU address rather than by resource, so the description itself holds no
// reference to the buffer. Both fields must be multiples of 256.
struct D3D12_CONSTANT_BUFFER_VIEW_DESC {
    D3D12_GPU_VIRTUAL_ADDRESS BufferLocation;
    UINT SizeInBytes;
};

enum D3D12_RTV_DIMENSION {
    D3D12_RTV_DIMENSION_UNKNOWN = 0,
    D3D12_RTV_DIMENSION_TEXTURE2D = 4,
    D3D12_RTV_DIMENSION_TEXTURE2DMS = 6
};
struct D3D12_TEX2D_RTV {
    UINT MipSlice;
    UINT PlaneSlice;
};
struct D3D12_TEX2DMS_RTV {
    UINT UnusedField_NothingToDefine;
};
struct D3D12_RENDER_TARGET_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D12_RTV_DIMENSION ViewDimension;
    union {
        D3D12_TEX2D_RTV Texture2D;
        D3D12_TEX2DMS_RTV Texture2DMS;
    };
};

// Numbered differently from the other views: TEXTURE2D is 3 here and 4 for SRVs, UAVs and RTVs,
// and TEXTURE2DMS is 5 here and 6 there. A dimension must not be cast from one enum to another.
enum D3D12_DSV_DIMENSION {
    D3D12_DSV_DIMENSION_UNKNOWN = 0,
    D3D12_DSV_DIMENSION_TEXTURE2D = 3,
    D3D12_DSV_DIMENSION_TEXTURE2DMS = 5
};
// A read-only depth view allows depth testing while shaders sample the same texture, with the
// resource in DEPTH_READ combined with the shader read states.
enum D3D12_DSV_FLAGS { D3D12_DSV_FLAG_NONE = 0, D3D12_DSV_FLAG_READ_ONLY_DEPTH = 0x1 };
struct D3D12_TEX2D_DSV {
    UINT MipSlice;
};
struct D3D12_TEX2DMS_DSV {
    UINT UnusedField_NothingToDefine;
};
struct D3D12_DEPTH_STENCIL_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D12_DSV_DIMENSION ViewDimension;
    D3D12_DSV_FLAGS Flags;
    union {
        D3D12_TEX2D_DSV Texture2D;
        D3D12_TEX2DMS_DSV Texture2DMS;
    };
};
// No operator| is defined for this enum here, so clearing depth and stencil together takes a cast
// of 0x1 | 0x2 back to the type.
enum D3D12_CLEAR_FLAGS { D3D12_CLEAR_FLAG_DEPTH = 0x1, D3D12_CLEAR_FLAG_STENCIL = 0x2 };

// Samplers.
enum D3D12_FILTER {
    D3D12_FILTER_MIN_MAG_MIP_POINT = 0,
    // The values are bit sets: linear mip filtering is 0x1, linear magnification 0x4 and linear
    // minification 0x10, together 0x15. Anisotropic adds 0x40, giving 0x55, and comparison adds
    // 0x80, giving 0x95.
    D3D12_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
    D3D12_FILTER_ANISOTROPIC = 0x55,
    D3D12_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR = 0x95
};
enum D3D12_TEXTURE_ADDRESS_MODE {
    D3D12_TEXTURE_ADDRESS_MODE_WRAP = 1,
    D3D12_TEXTURE_ADDRESS_MODE_MIRROR = 2,
    D3D12_TEXTURE_ADDRESS_MODE_CLAMP = 3,
    D3D12_TEXTURE_ADDRESS_MODE_BORDER = 4
};
// The new value stands on the left: LESS passes when the incoming depth is smaller than the stored
// one. Numbering starts at 1, so a field left at zero is no valid function.
enum D3D12_COMPARISON_FUNC {
    D3D12_COMPARISON_FUNC_NEVER = 1,
    D3D12_COMPARISON_FUNC_LESS = 2,
    D3D12_COMPARISON_FUNC_EQUAL = 3,
    D3D12_COMPARISON_FUNC_LESS_EQUAL = 4,
    D3D12_COMPARISON_FUNC_GREATER = 5,
    D3D12_COMPARISON_FUNC_NOT_EQUAL = 6,
    D3D12_COMPARISON_FUNC_GREATER_EQUAL = 7,
    D3D12_COMPARISON_FUNC_ALWAYS = 8
};
struct D3D12_SAMPLER_DESC {
    D3D12_FILTER Filter;
    D3D12_TEXTURE_ADDRESS_MODE AddressU;
    D3D12_TEXTURE_ADDRESS_MODE AddressV;
    D3D12_TEXTURE_ADDRESS_MODE AddressW;
    FLOAT MipLODBias;
    // Read for anisotropic filters only, with a range of 1 to 16; ComparisonFunc likewise matters
    // only for comparison filters.
    UINT MaxAnisotropy;
    D3D12_COMPARISON_FUNC ComparisonFunc;
    FLOAT BorderColor[4];
    FLOAT MinLOD;
    FLOAT MaxLOD;
};
// A static sampler offers just these fixed border colours, where a sampler in a heap takes four
// free floats.
enum D3D12_STATIC_BORDER_COLOR {
    D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK = 0,
    D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK = 1,
    D3D12_STATIC_BORDER_COLOR_OPAQUE_WHITE = 2
};

// Root signatures.
enum D3D12_SHADER_VISIBILITY {
    // Compute root signatures use ALL, as there is no separate value for the compute stage.
    D3D12_SHADER_VISIBILITY_ALL = 0,
    D3D12_SHADER_VISIBILITY_VERTEX = 1,
    D3D12_SHADER_VISIBILITY_HULL = 2,
    D3D12_SHADER_VISIBILITY_DOMAIN = 3,
    D3D12_SHADER_VISIBILITY_GEOMETRY = 4,
    D3D12_SHADER_VISIBILITY_PIXEL = 5
};
// Stored within the root signature itself, so it takes no slot in a sampler heap and adds nothing
// to the root cost. Changing it means building another root signature.
struct D3D12_STATIC_SAMPLER_DESC {
    D3D12_FILTER Filter;
    D3D12_TEXTURE_ADDRESS_MODE AddressU;
    D3D12_TEXTURE_ADDRESS_MODE AddressV;
    D3D12_TEXTURE_ADDRESS_MODE AddressW;
    FLOAT MipLODBias;
    UINT MaxAnisotropy;
    D3D12_COMPARISON_FUNC ComparisonFunc;
    D3D12_STATIC_BORDER_COLOR BorderColor;
    FLOAT MinLOD;
    FLOAT MaxLOD;
    UINT ShaderRegister;
    UINT RegisterSpace;
    D3D12_SHADER_VISIBILITY ShaderVisibility;
};
// SRV, UAV and CBV ranges may share a table, but SAMPLER ranges need a table of their own because
// samplers live in a different heap.
enum D3D12_DESCRIPTOR_RANGE_TYPE {
    D3D12_DESCRIPTOR_RANGE_TYPE_SRV = 0,
    D3D12_DESCRIPTOR_RANGE_TYPE_UAV = 1,
    D3D12_DESCRIPTOR_RANGE_TYPE_CBV = 2,
    D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER = 3
};
struct D3D12_DESCRIPTOR_RANGE {
    D3D12_DESCRIPTOR_RANGE_TYPE RangeType;
    UINT NumDescriptors;
    UINT BaseShaderRegister;
    UINT RegisterSpace;
    // Counted in descriptors from the table's base handle. With APPEND, a range of 2 CBVs after a
    // first range of 3 SRVs starts at offset 3.
    UINT OffsetInDescriptorsFromTableStart;
};
// Points at the caller's array without copying it, so the ranges must outlive the serialisation of
// the root signature.
struct D3D12_ROOT_DESCRIPTOR_TABLE {
    UINT NumDescriptorRanges;
    const D3D12_DESCRIPTOR_RANGE* pDescriptorRanges;
};
struct D3D12_ROOT_CONSTANTS {
    UINT ShaderRegister;
    UINT RegisterSpace;
    // Counts 32-bit values, not bytes: a 4 by 4 float matrix is 16.
    UINT Num32BitValues;
};
// Binds a buffer by bare address and carries no size, so a shader's access is not checked against
// the end of the buffer. Textures cannot be bound this way.
struct D3D12_ROOT_DESCRIPTOR {
    UINT ShaderRegister;
    UINT RegisterSpace;
};
enum D3D12_ROOT_PARAMETER_TYPE {
    D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE = 0,
    D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS = 1,
    D3D12_ROOT_PARAMETER_TYPE_CBV = 2,
    D3D12_ROOT_PARAMETER_TYPE_SRV = 3,
    D3D12_ROOT_PARAMETER_TYPE_UAV = 4
};
// ParameterType selects the union member. The position in the root signature's parameter array is
// the index that the SetGraphicsRoot and SetComputeRoot commands take, so reordering parameters
// means changing those calls too.
struct D3D12_ROOT_PARAMETER {
    D3D12_ROOT_PARAMETER_TYPE ParameterType;
    union {
        D3D12_ROOT_DESCRIPTOR_TABLE DescriptorTable;
        D3D12_ROOT_CONSTANTS Constants;
        D3D12_ROOT_DESCRIPTOR Descriptor;
    };
    D3D12_SHADER_VISIBILITY ShaderVisibility;
};
enum D3D12_ROOT_SIGNATURE_FLAGS {
    D3D12_ROOT_SIGNATURE_FLAG_NONE = 0,
    // Needed by a pipeline whose vertex shader takes an input layout; one that fetches its
    // vertices by index from a buffer can do without it.
    D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT = 0x1,
    D3D12_ROOT_SIGNATURE_FLAG_DENY_VERTEX_SHADER_ROOT_ACCESS = 0x2,
    D3D12_ROOT_SIGNATURE_FLAG_DENY_HULL_SHADER_ROOT_ACCESS = 0x4,
    D3D12_ROOT_SIGNATURE_FLAG_DENY_DOMAIN_SHADER_ROOT_ACCESS = 0x8,
    D3D12_ROOT_SIGNATURE_FLAG_DENY_GEOMETRY_SHADER_ROOT_ACCESS = 0x10,
    D3D12_ROOT_SIGNATURE_FLAG_DENY_PIXEL_SHADER_ROOT_ACCESS = 0x20
};
inline D3D12_ROOT_SIGNATURE_FLAGS operator|(D3D12_ROOT_SIGNATURE_FLAGS a,
                                            D3D12_ROOT_SIGNATURE_FLAGS b) {
    return static_cast<D3D12_ROOT_SIGNATURE_FLAGS>(static_cast<int>(a) | static_cast<int>(b));
}
struct D3D12_ROOT_SIGNATURE_DESC {
    UINT NumParameters;
    const D3D12_ROOT_PARAMETER* pParameters;
    UINT NumStaticSamplers;
    const D3D12_STATIC_SAMPLER_DESC* pStaticSamplers;
    D3D12_ROOT_SIGNATURE_FLAGS Flags;
};

// Pipeline states.
struct D3D12_SHADER_BYTECODE {
    // Borrowed memory, which must stay valid until the pipeline has been created. Null with a
    // length of 0 leaves the stage out.
    const void* pShaderBytecode;
    SIZE_T BytecodeLength;
};
enum D3D12_BLEND {
    D3D12_BLEND_ZERO = 1,
    D3D12_BLEND_ONE = 2,
    D3D12_BLEND_SRC_COLOR = 3,
    D3D12_BLEND_INV_SRC_COLOR = 4,
    D3D12_BLEND_SRC_ALPHA = 5,
    D3D12_BLEND_INV_SRC_ALPHA = 6,
    D3D12_BLEND_DEST_ALPHA = 7,
    D3D12_BLEND_INV_DEST_ALPHA = 8,
    D3D12_BLEND_DEST_COLOR = 9,
    D3D12_BLEND_INV_DEST_COLOR = 10,
    // Uses min(source alpha, 1 - destination alpha) for colour and 1 for alpha.
    D3D12_BLEND_SRC_ALPHA_SAT = 11,
    D3D12_BLEND_BLEND_FACTOR = 14,
    D3D12_BLEND_INV_BLEND_FACTOR = 15
};
// SUBTRACT is source minus destination and REV_SUBTRACT the reverse. MIN and MAX ignore the blend
// factors.
enum D3D12_BLEND_OP {
    D3D12_BLEND_OP_ADD = 1,
    D3D12_BLEND_OP_SUBTRACT = 2,
    D3D12_BLEND_OP_REV_SUBTRACT = 3,
    D3D12_BLEND_OP_MIN = 4,
    D3D12_BLEND_OP_MAX = 5
};
enum D3D12_LOGIC_OP { D3D12_LOGIC_OP_CLEAR = 0, D3D12_LOGIC_OP_NOOP = 4 };
enum D3D12_COLOR_WRITE_ENABLE {
    D3D12_COLOR_WRITE_ENABLE_RED = 1,
    D3D12_COLOR_WRITE_ENABLE_GREEN = 2,
    D3D12_COLOR_WRITE_ENABLE_BLUE = 4,
    D3D12_COLOR_WRITE_ENABLE_ALPHA = 8,
    D3D12_COLOR_WRITE_ENABLE_ALL = 15
};
// Computes source * SrcBlend op destination * DestBlend, with its own factors and operation for
// alpha. With SRC_ALPHA, INV_SRC_ALPHA and ADD, a source of 1 at alpha 0.25 over 0.4 gives 0.25 +
// 0.3 = 0.55. Blending and the logic operation exclude each other.
struct D3D12_RENDER_TARGET_BLEND_DESC {
    BOOL BlendEnable;
    BOOL LogicOpEnable;
    D3D12_BLEND SrcBlend;
    D3D12_BLEND DestBlend;
    D3D12_BLEND_OP BlendOp;
    D3D12_BLEND SrcBlendAlpha;
    D3D12_BLEND DestBlendAlpha;
    D3D12_BLEND_OP BlendOpAlpha;
    D3D12_LOGIC_OP LogicOp;
    // Applies even with blending off, so a mask left at 0 writes no colour at all.
    UINT8 RenderTargetWriteMask;
};
struct D3D12_BLEND_DESC {
    BOOL AlphaToCoverageEnable;
    // When this is false, RenderTarget[0] governs all targets and the other seven entries are
    // ignored.
    BOOL IndependentBlendEnable;
    D3D12_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};
// Neither this enum nor the cull mode has a member for 0, so a zeroed rasteriser description is
// not valid until both are set.
enum D3D12_FILL_MODE { D3D12_FILL_MODE_WIREFRAME = 2, D3D12_FILL_MODE_SOLID = 3 };
enum D3D12_CULL_MODE {
    D3D12_CULL_MODE_NONE = 1,
    D3D12_CULL_MODE_FRONT = 2,
    D3D12_CULL_MODE_BACK = 3
};
enum D3D12_CONSERVATIVE_RASTERIZATION_MODE {
    D3D12_CONSERVATIVE_RASTERIZATION_MODE_OFF = 0,
    D3D12_CONSERVATIVE_RASTERIZATION_MODE_ON = 1
};
struct D3D12_RASTERIZER_DESC {
    D3D12_FILL_MODE FillMode;
    D3D12_CULL_MODE CullMode;
    BOOL FrontCounterClockwise;
    INT DepthBias;
    FLOAT DepthBiasClamp;
    FLOAT SlopeScaledDepthBias;
    // Zero turns clipping by depth off, so a cleared description differs here from the usual
    // default of TRUE.
    BOOL DepthClipEnable;
    BOOL MultisampleEnable;
    BOOL AntialiasedLineEnable;
    UINT ForcedSampleCount;
    D3D12_CONSERVATIVE_RASTERIZATION_MODE ConservativeRaster;
};
enum D3D12_DEPTH_WRITE_MASK { D3D12_DEPTH_WRITE_MASK_ZERO = 0, D3D12_DEPTH_WRITE_MASK_ALL = 1 };
enum D3D12_STENCIL_OP {
    D3D12_STENCIL_OP_KEEP = 1,
    D3D12_STENCIL_OP_ZERO = 2,
    D3D12_STENCIL_OP_REPLACE = 3
};
// One outcome applies per sample: the stencil test failed, it passed but depth failed, or both
// passed. StencilPassOp is the last of these.
struct D3D12_DEPTH_STENCILOP_DESC {
    D3D12_STENCIL_OP StencilFailOp;
    D3D12_STENCIL_OP StencilDepthFailOp;
    D3D12_STENCIL_OP StencilPassOp;
    D3D12_COMPARISON_FUNC StencilFunc;
};
struct D3D12_DEPTH_STENCIL_DESC {
    BOOL DepthEnable;
    // Has no effect while DepthEnable is false: switching the test off also stops depth writes. To
    // write without testing, enable depth and use the comparison ALWAYS.
    D3D12_DEPTH_WRITE_MASK DepthWriteMask;
    D3D12_COMPARISON_FUNC DepthFunc;
    BOOL StencilEnable;
    UINT8 StencilReadMask;
    UINT8 StencilWriteMask;
    D3D12_DEPTH_STENCILOP_DESC FrontFace;
    D3D12_DEPTH_STENCILOP_DESC BackFace;
};
enum D3D12_INPUT_CLASSIFICATION {
    D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA = 0,
    D3D12_INPUT_CLASSIFICATION_PER_INSTANCE_DATA = 1
};
// Puts an element directly after the one before it in the same slot, aligned as its format needs:
// a two-float coordinate after a three-float position lands at byte 12.
#define D3D12_APPEND_ALIGNED_ELEMENT 0xffffffffu
struct D3D12_INPUT_ELEMENT_DESC {
    LPCSTR SemanticName;
    UINT SemanticIndex;
    DXGI_FORMAT Format;
    UINT InputSlot;
    UINT AlignedByteOffset;
    D3D12_INPUT_CLASSIFICATION InputSlotClass;
    // Number of instances drawn before the next element is read. It must be 0 for per-vertex data.
    UINT InstanceDataStepRate;
};
struct D3D12_INPUT_LAYOUT_DESC {
    const D3D12_INPUT_ELEMENT_DESC* pInputElementDescs;
    UINT NumElements;
};
// Left incomplete, so pointers to it can be held and passed but no entry can be built with this
// header.
struct D3D12_SO_DECLARATION_ENTRY;
struct D3D12_STREAM_OUTPUT_DESC {
    const D3D12_SO_DECLARATION_ENTRY* pSODeclaration;
    UINT NumEntries;
    const UINT* pBufferStrides;
    UINT NumStrides;
    UINT RasterizedStream;
};
// Chooses the index that ends a strip and starts another; it should match the width of the index
// format in use.
enum D3D12_INDEX_BUFFER_STRIP_CUT_VALUE {
    D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED = 0,
    D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFF = 1,
    D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFFFFFF = 2
};
// Names the family of primitives and not the exact topology: triangle lists and triangle strips
// both belong to TRIANGLE. The topology set on the command list has to be of the pipeline's
// family.
enum D3D12_PRIMITIVE_TOPOLOGY_TYPE {
    D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED = 0,
    D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT = 1,
    D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE = 2,
    D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE = 3,
    D3D12_PRIMITIVE_TOPOLOGY_TYPE_PATCH = 4
};
struct D3D12_CACHED_PIPELINE_STATE {
    const void* pCachedBlob;
    SIZE_T CachedBlobSizeInBytes;
};
enum D3D12_PIPELINE_STATE_FLAGS { D3D12_PIPELINE_STATE_FLAG_NONE = 0 };
struct ID3D12RootSignature;
// Best cleared first and then filled in, since unused stages, stream output and the cached blob
// are valid at zero. Blend, rasteriser and sample settings are not covered by zero and need real
// values.
struct D3D12_GRAPHICS_PIPELINE_STATE_DESC {
    ID3D12RootSignature* pRootSignature;
    D3D12_SHADER_BYTECODE VS;
    D3D12_SHADER_BYTECODE PS;
    D3D12_SHADER_BYTECODE DS;
    D3D12_SHADER_BYTECODE HS;
    D3D12_SHADER_BYTECODE GS;
    D3D12_STREAM_OUTPUT_DESC StreamOutput;
    D3D12_BLEND_DESC BlendState;
    // One bit per sample. Zero discards every sample and draws nothing, so the usual value is
    // 0xffffffff.
    UINT SampleMask;
    D3D12_RASTERIZER_DESC RasterizerState;
    D3D12_DEPTH_STENCIL_DESC DepthStencilState;
    D3D12_INPUT_LAYOUT_DESC InputLayout;
    D3D12_INDEX_BUFFER_STRIP_CUT_VALUE IBStripCutValue;
    D3D12_PRIMITIVE_TOPOLOGY_TYPE PrimitiveTopologyType;
    UINT NumRenderTargets;
    // Entries from NumRenderTargets onwards must be DXGI_FORMAT_UNKNOWN. The ones before it have
    // to match the formats of the views bound when drawing.
    DXGI_FORMAT RTVFormats[8];
    DXGI_FORMAT DSVFormat;
    DXGI_SAMPLE_DESC SampleDesc;
    UINT NodeMask;
    D3D12_CACHED_PIPELINE_STATE CachedPSO;
    D3D12_PIPELINE_STATE_FLAGS Flags;
};
struct D3D12_COMPUTE_PIPELINE_STATE_DESC {
    ID3D12RootSignature* pRootSignature;
    D3D12_SHADER_BYTECODE CS;
    UINT NodeMask;
    D3D12_CACHED_PIPELINE_STATE CachedPSO;
    D3D12_PIPELINE_STATE_FLAGS Flags;
};

// Input assembler and rasteriser state.
struct D3D12_VERTEX_BUFFER_VIEW {
    D3D12_GPU_VIRTUAL_ADDRESS BufferLocation;
    UINT SizeInBytes;
    UINT StrideInBytes;
};
// Format is R16_UINT or R32_UINT and sets the width of an index: 600 bytes hold 300 indices of 16
// bits or 150 of 32 bits.
struct D3D12_INDEX_BUFFER_VIEW {
    D3D12_GPU_VIRTUAL_ADDRESS BufferLocation;
    UINT SizeInBytes;
    DXGI_FORMAT Format;
};
// In pixels from the top left corner, with y running down. Depth from 0 to 1 is mapped onto
// MinDepth to MaxDepth.
struct D3D12_VIEWPORT {
    FLOAT TopLeftX;
    FLOAT TopLeftY;
    FLOAT Width;
    FLOAT Height;
    FLOAT MinDepth;
    FLOAT MaxDepth;
};

// Feature queries.
enum D3D12_FEATURE {
    D3D12_FEATURE_D3D12_OPTIONS = 0,
    D3D12_FEATURE_ARCHITECTURE = 1,
    D3D12_FEATURE_FEATURE_LEVELS = 2,
    D3D12_FEATURE_FORMAT_SUPPORT = 3,
    D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS = 4
};
enum D3D12_MULTISAMPLE_QUALITY_LEVEL_FLAGS {
    D3D12_MULTISAMPLE_QUALITY_LEVELS_FLAG_NONE = 0,
    D3D12_MULTISAMPLE_QUALITY_LEVELS_FLAG_TILED_RESOURCE = 1
};
// Both input and output of CheckFeatureSupport: the caller fills Format, SampleCount and Flags,
// and the call writes NumQualityLevels. Zero levels mean that the combination is unsupported;
// otherwise valid qualities run from 0 to one less than the count.
struct D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS {
    DXGI_FORMAT Format;
    UINT SampleCount;
    D3D12_MULTISAMPLE_QUALITY_LEVEL_FLAGS Flags;
    UINT NumQualityLevels;
};

// Interfaces.
TV_DECLARE_INTERFACE_ID(ID3D12Object, 0x7f0a1001, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0, 0x01);
// The ids share their middle part and differ in the first number and the last byte, which run in
// step from 1 to 0x0d. They must stay distinct, since QueryInterface tells interfaces apart by id
// alone.
TV_DECLARE_INTERFACE_ID(ID3D12DeviceChild, 0x7f0a1002, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0,
                        0x02);
TV_DECLARE_INTERFACE_ID(ID3D12Pageable, 0x7f0a1003, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0, 0x03);
TV_DECLARE_INTERFACE_ID(ID3D12Device, 0x7f0a1004, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0, 0x04);
TV_DECLARE_INTERFACE_ID(ID3D12CommandQueue, 0x7f0a1005, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0,
                        0x05);
TV_DECLARE_INTERFACE_ID(ID3D12CommandAllocator, 0x7f0a1006, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0,
                        0x06);
TV_DECLARE_INTERFACE_ID(ID3D12CommandList, 0x7f0a1007, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0,
                        0x07);
TV_DECLARE_INTERFACE_ID(ID3D12GraphicsCommandList, 0x7f0a1008, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0,
                        0, 0x08);
TV_DECLARE_INTERFACE_ID(ID3D12Fence, 0x7f0a1009, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0, 0x09);
TV_DECLARE_INTERFACE_ID(ID3D12DescriptorHeap, 0x7f0a100a, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0,
                        0x0a);
TV_DECLARE_INTERFACE_ID(ID3D12Resource, 0x7f0a100b, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0, 0x0b);
TV_DECLARE_INTERFACE_ID(ID3D12RootSignature, 0x7f0a100c, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0,
                        0x0c);
TV_DECLARE_INTERFACE_ID(ID3D12PipelineState, 0x7f0a100d, 0x7476, 0x0012, 0x80, 0, 0, 0, 0, 0, 0,
                        0x0d);

// Virtual functions are called by their position, so adding, removing or reordering a method here
// changes the layout of each derived interface. The layer and its callers have to be compiled
// against the same declarations.
struct ID3D12Object : public IUnknown {
    virtual HRESULT SetName(LPCWSTR name) = 0;
};
struct ID3D12Device;
struct ID3D12DeviceChild : public ID3D12Object {
    // Follows the COM rule for returned interfaces: the caller receives a reference and must
    // release it.
    virtual HRESULT GetDevice(REFIID riid, void** device) = 0;
};
struct ID3D12Pageable : public ID3D12DeviceChild {};

// Derives from ID3D12DeviceChild directly, unlike the pipeline state, and so does not convert to
// ID3D12Pageable.
struct ID3D12RootSignature : public ID3D12DeviceChild {};
struct ID3D12PipelineState : public ID3D12Pageable {};

struct ID3D12Resource : public ID3D12Pageable {
    // The pointer returned addresses the start of the subresource whatever the read range says;
    // the range is a statement of what will be read, not an offset.
    virtual HRESULT Map(UINT subresource, const D3D12_RANGE* read_range, void** data) = 0;
    virtual void Unmap(UINT subresource, const D3D12_RANGE* written_range) = 0;
    virtual D3D12_RESOURCE_DESC GetDesc() = 0;
    // Meaningful for buffers; for a texture Direct3D 12 returns 0.
    virtual D3D12_GPU_VIRTUAL_ADDRESS GetGPUVirtualAddress() = 0;
};

struct ID3D12DescriptorHeap : public ID3D12Pageable {
    virtual D3D12_DESCRIPTOR_HEAP_DESC GetDesc() = 0;
    virtual D3D12_CPU_DESCRIPTOR_HANDLE GetCPUDescriptorHandleForHeapStart() = 0;
    // Usable only for a shader-visible heap, as other heaps have no GPU range.
    virtual D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() = 0;
};

// A counter that marks progress on the timeline. Work followed by a signal of value n is finished
// once the completed value is at least n, so callers should signal rising values and compare with
// >=, not ==.
struct ID3D12Fence : public ID3D12Pageable {
    virtual UINT64 GetCompletedValue() = 0;
    // Sets the event at once if the value has already been reached, so there is no gap between
    // checking and waiting. With a null event the call itself blocks until then.
    virtual HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) = 0;
    virtual HRESULT Signal(UINT64 value) = 0;
};

struct ID3D12CommandAllocator : public ID3D12Pageable {
    // Reclaims the memory of the commands recorded from it, so the GPU must have finished all
    // lists that used it; a fence is the way to know.
    virtual HRESULT Reset() = 0;
};

struct ID3D12CommandList : public ID3D12DeviceChild {
    virtual D3D12_COMMAND_LIST_TYPE GetType() = 0;
};

struct ID3D12GraphicsCommandList : public ID3D12CommandList {
    // Ends recording, and must come before the list is executed. Recording calls return void, so a
    // mistake made in one of them can surface here as a failure.
    virtual HRESULT Close() = 0;
    // Needs a closed list. The list may be reset as soon as it has been submitted, provided that
    // the allocator passed in is not still in use by the GPU.
    virtual HRESULT Reset(ID3D12CommandAllocator* allocator,
                          ID3D12PipelineState* initial_state) = 0;
    virtual void ClearState(ID3D12PipelineState* pipeline_state) = 0;
    virtual void DrawInstanced(UINT vertex_count_per_instance, UINT instance_count,
                               UINT start_vertex, UINT start_instance) = 0;
    // base_vertex is signed and is added to each index after it is read: index 5 with a base of
    // 100 fetches vertex 105.
    virtual void DrawIndexedInstanced(UINT index_count_per_instance, UINT instance_count,
                                      UINT start_index, INT base_vertex, UINT start_instance) = 0;
    virtual void Dispatch(UINT x, UINT y, UINT z) = 0;
    virtual void CopyBufferRegion(ID3D12Resource* dst, UINT64 dst_offset, ID3D12Resource* src,
                                  UINT64 src_offset, UINT64 num_bytes) = 0;
    // A null box copies the whole source subresource. The destination is given by its top left
    // front corner alone, as the size comes from the source.
    virtual void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT dst_x, UINT dst_y,
                                   UINT dst_z, const D3D12_TEXTURE_COPY_LOCATION* src,
                                   const D3D12_BOX* src_box) = 0;
    virtual void CopyResource(ID3D12Resource* dst, ID3D12Resource* src) = 0;
    // Averages a multisampled source into a single-sample destination, in the states
    // RESOLVE_SOURCE and RESOLVE_DEST.
    virtual void ResolveSubresource(ID3D12Resource* dst, UINT dst_subresource, ID3D12Resource* src,
                                    UINT src_subresource, DXGI_FORMAT format) = 0;
    virtual void IASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology) = 0;
    virtual void RSSetViewports(UINT count, const D3D12_VIEWPORT* viewports) = 0;
    virtual void RSSetScissorRects(UINT count, const D3D12_RECT* rects) = 0;
    virtual void OMSetBlendFactor(const FLOAT blend_factor[4]) = 0;
    virtual void OMSetStencilRef(UINT stencil_ref) = 0;
    virtual void SetPipelineState(ID3D12PipelineState* pipeline_state) = 0;
    virtual void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) = 0;
    // Replaces the whole set, with at most one heap of each shader-visible type. Views and
    // samplers must therefore be given in the same call, or the second call drops the first heap.
    virtual void SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) = 0;
    // Compute and graphics keep separate root signatures and arguments. Setting a different
    // signature makes the arguments of that side stale, so it comes before the calls that set
    // them.
    virtual void SetComputeRootSignature(ID3D12RootSignature* root_signature) = 0;
    virtual void SetGraphicsRootSignature(ID3D12RootSignature* root_signature) = 0;
    // base must lie in a heap currently set by SetDescriptorHeaps, so that call comes first.
    virtual void SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE base) = 0;
    virtual void SetGraphicsRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE base) = 0;
    virtual void SetComputeRoot32BitConstant(UINT index, UINT value, UINT offset) = 0;
    virtual void SetGraphicsRoot32BitConstant(UINT index, UINT value, UINT offset) = 0;
    // count and offset are in 32-bit values: to replace the second row of a matrix, pass count 4
    // and offset 4.
    virtual void SetComputeRoot32BitConstants(UINT index, UINT count, const void* values,
                                              UINT offset) = 0;
    virtual void SetGraphicsRoot32BitConstants(UINT index, UINT count, const void* values,
                                               UINT offset) = 0;
    // Passes an address straight to the root signature without using a heap slot; for constants it
    // must be a multiple of 256.
    virtual void SetComputeRootConstantBufferView(UINT index,
                                                  D3D12_GPU_VIRTUAL_ADDRESS address) = 0;
    virtual void SetGraphicsRootConstantBufferView(UINT index,
                                                   D3D12_GPU_VIRTUAL_ADDRESS address) = 0;
    virtual void SetComputeRootShaderResourceView(UINT index,
                                                  D3D12_GPU_VIRTUAL_ADDRESS address) = 0;
    virtual void SetGraphicsRootShaderResourceView(UINT index,
                                                   D3D12_GPU_VIRTUAL_ADDRESS address) = 0;
    virtual void SetComputeRootUnorderedAccessView(UINT index,
                                                   D3D12_GPU_VIRTUAL_ADDRESS address) = 0;
    virtual void SetGraphicsRootUnorderedAccessView(UINT index,
                                                    D3D12_GPU_VIRTUAL_ADDRESS address) = 0;
    virtual void IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) = 0;
    virtual void IASetVertexBuffers(UINT start_slot, UINT count,
                                    const D3D12_VERTEX_BUFFER_VIEW* views) = 0;
    // With single_handle_to_range set, rtvs points to one handle and the remaining targets follow
    // it in the heap; otherwise it points to count separate handles. A null dsv binds no depth
    // buffer.
    virtual void OMSetRenderTargets(UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE* rtvs,
                                    BOOL single_handle_to_range,
                                    const D3D12_CPU_DESCRIPTOR_HANDLE* dsv) = 0;
    // A rect_count of 0 clears the whole view. The resource must be in DEPTH_WRITE.
    virtual void ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE dsv, D3D12_CLEAR_FLAGS flags,
                                       FLOAT depth, UINT8 stencil, UINT rect_count,
                                       const D3D12_RECT* rects) = 0;
    virtual void ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE rtv, const FLOAT colour[4],
                                       UINT rect_count, const D3D12_RECT* rects) = 0;
};

struct ID3D12CommandQueue : public ID3D12Pageable {
    virtual void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) = 0;
    // Queued behind the work submitted earlier, so the fence takes the value when the GPU gets
    // there. ID3D12Fence::Signal sets it from the CPU at once.
    virtual HRESULT Signal(ID3D12Fence* fence, UINT64 value) = 0;
    // Makes the queue wait, not the calling thread: the call returns and later submissions are
    // held until the fence reaches the value.
    virtual HRESULT Wait(ID3D12Fence* fence, UINT64 value) = 0;
    virtual D3D12_COMMAND_QUEUE_DESC GetDesc() = 0;
};

struct ID3D12Device : public ID3D12Object {
    virtual UINT GetNodeCount() = 0;
    virtual HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid,
                                       void** queue) = 0;
    virtual HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid,
                                           void** allocator) = 0;
    virtual HRESULT CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc,
                                                REFIID riid, void** pipeline_state) = 0;
    virtual HRESULT CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                               REFIID riid, void** pipeline_state) = 0;
    // The new list is already open for recording, so it must be closed before its first Reset.
    virtual HRESULT CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type,
                                      ID3D12CommandAllocator* allocator,
                                      ID3D12PipelineState* initial_state, REFIID riid,
                                      void** command_list) = 0;
    virtual HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT data_size) = 0;
    virtual HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid,
                                         void** heap) = 0;
    // Increments differ by heap type; in the layer an RTV steps by 64 and a sampler by 16, so a
    // step for the wrong type can fall between slots.
    virtual UINT GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
    virtual HRESULT CreateRootSignature(UINT node_mask, const void* blob, SIZE_T blob_size,
                                        REFIID riid, void** root_signature) = 0;
    virtual void CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
    // The view creators return void and write to dest immediately, on the CPU. A descriptor that
    // the GPU may still read must not be overwritten. With a null resource, desc is required and
    // describes a null view.
    virtual void CreateShaderResourceView(ID3D12Resource* resource,
                                          const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
    virtual void CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                           const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                           D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
    virtual void CreateRenderTargetView(ID3D12Resource* resource,
                                        const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                        D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
    virtual void CreateDepthStencilView(ID3D12Resource* resource,
                                        const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                        D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
    virtual void CreateSampler(const D3D12_SAMPLER_DESC* desc,
                               D3D12_CPU_DESCRIPTOR_HANDLE dest) = 0;
    // Copies count consecutive descriptors of one heap type. The source must lie in a heap that is
    // not shader visible, since visible heaps may be slow or impossible for the CPU to read.
    virtual void CopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dest_start,
                                       D3D12_CPU_DESCRIPTOR_HANDLE src_start,
                                       D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
    // Creates the resource along with its own implicit heap. optimized_clear_value must be null
    // for buffers and for textures that are neither render targets nor depth buffers.
    virtual HRESULT CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap_properties,
                                            D3D12_HEAP_FLAGS heap_flags,
                                            const D3D12_RESOURCE_DESC* desc,
                                            D3D12_RESOURCE_STATES initial_state,
                                            const D3D12_CLEAR_VALUE* optimized_clear_value,
                                            REFIID riid, void** resource) = 0;
    virtual HRESULT CreateFence(UINT64 initial_value, D3D12_FENCE_FLAGS flags, REFIID riid,
                                void** fence) = 0;
    virtual HRESULT GetDeviceRemovedReason() = 0;
    // Computes the buffer layout for uploading or reading back a texture; each output pointer may
    // be null. For 100 by 50 texels of 4 bytes, the pitch is 512, there are 50 rows of 400 bytes,
    // and the total is 49 * 512 + 400 = 25488, as the last row is not padded.
    virtual void GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT first_subresource,
                                       UINT num_subresources, UINT64 base_offset,
                                       D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts, UINT* num_rows,
                                       UINT64* row_size_in_bytes, UINT64* total_bytes) = 0;
};

// Free functions.
HRESULT D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL minimum_feature_level, REFIID riid,
                          void** device);
// Turns the description into the bytes that CreateRootSignature takes. The caller releases the
// blob, and the error blob too if one is returned on failure.
HRESULT D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc,
                                    D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
                                    ID3DBlob** error_blob);
// Must keep the same parameters as the function above, so that its address can be held in a
// pointer of this type.
typedef HRESULT (*PFN_D3D12_SERIALIZE_ROOT_SIGNATURE)(const D3D12_ROOT_SIGNATURE_DESC* desc,
                                                      D3D_ROOT_SIGNATURE_VERSION version,
                                                      ID3DBlob** blob, ID3DBlob** error_blob);
typedef HRESULT (*PFN_D3D12_CREATE_DEVICE)(IUnknown* adapter, D3D_FEATURE_LEVEL level, REFIID riid,
                                           void** device);
