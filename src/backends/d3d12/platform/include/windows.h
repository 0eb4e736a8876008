// windows.h: the small part of the Win32 interface the Direct3D 12 layer and its callers use off
// Windows. Sizes follow the platform's data model: LONG, DWORD and HRESULT are 32 bits.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

typedef std::uint8_t BYTE;
typedef std::int32_t BOOL;
typedef std::int32_t INT;
typedef std::uint32_t UINT;
// A plain long is 64 bits on LP64 systems and would double RECT from 16 to 32 bytes.
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::uint32_t DWORD;
typedef std::uint16_t WORD;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::int64_t INT64;
typedef std::uint64_t UINT64;
typedef std::uint64_t DWORD64;
typedef std::uint8_t UINT8;
typedef std::uint16_t UINT16;
typedef std::uint32_t UINT32;
typedef std::int32_t INT32;
typedef std::size_t SIZE_T;
typedef std::intptr_t INT_PTR;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef float FLOAT;
typedef char CHAR;
// wchar_t is usually 4 bytes off Windows, so WCHAR text must not be read or stored as UTF-16.
typedef wchar_t WCHAR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const wchar_t* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef std::int32_t HRESULT;
typedef void* HANDLE;
// Pointers to distinct incomplete structs keep HWND and HINSTANCE from being mixed up, while
// HANDLE, a void*, takes any object pointer unchecked.
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef INT_PTR (*FARPROC)();

#define WINAPI
#define STDMETHODCALLTYPE
#define CALLBACK
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
// Equal in value to WAIT_FAILED, but this is a timeout passed in and that is a result handed back.
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// Not null, so a null check does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-1)))

#define S_OK (static_cast<HRESULT>(0))
#define S_FALSE (static_cast<HRESULT>(1))
#define E_NOTIMPL (static_cast<HRESULT>(0x80004001u))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002u))
#define E_POINTER (static_cast<HRESULT>(0x80004003u))
#define E_FAIL (static_cast<HRESULT>(0x80004005u))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000Eu))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057u))
// Only the sign counts: S_FALSE (1) succeeds although it is not S_OK, and E_FAIL (0x80004005) is
// negative and fails.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

#define ZeroMemory(dst, size) std::memset((dst), 0, (size))
#ifndef _countof
// Needs a real array. Given a pointer it still compiles: an 8-byte pointer to 4-byte elements
// yields 2, whatever the length.
#define _countof(array) (sizeof(array) / sizeof((array)[0]))
#endif

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
typedef GUID IID;
typedef const GUID& REFIID;
typedef const GUID& REFGUID;

// Comparing raw bytes works because the fields fill the struct without padding: 4 + 2 + 2 + 8 = 16
// bytes.
inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};

// Interface ids without __uuidof: every interface names its id through this trait.
template <typename T> struct TvInterfaceId;
// Use it at global scope, where the trait is declared. The primary template has no definition, so
// asking for the id of an undeclared interface fails to compile instead of giving a wrong id.
#define TV_DECLARE_INTERFACE_ID(Interface, d1, d2, d3, a, b, c, d, e, f, g, h)                     \
    struct Interface;                                                                              \
    template <> struct TvInterfaceId<Interface> {                                                  \
        static constexpr GUID value = {d1, d2, d3, {a, b, c, d, e, f, g, h}};                      \
    }
#define TV_IID(Interface) (TvInterfaceId<Interface>::value)
// Expands to two arguments, the id and the void**. For an ID3DBlob** argument, decltype(*(pp)) is
// ID3DBlob*&; stripping the reference and then the pointer leaves the interface whose id is looked
// up. The callee must store a pointer already converted to that interface, since the cast adjusts
// nothing.
#define IID_PPV_ARGS(pp)                                                                           \
    TvInterfaceId<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>::value,         \
        reinterpret_cast<void**>(pp)

TV_DECLARE_INTERFACE_ID(IUnknown, 0x7f0a0001, 0x7476, 0x0001, 0x80, 0, 0, 0, 0, 0, 0, 0x01);

// COM base: real reference counts; every interface of the layer derives from it virtually.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Protected, so delete through an IUnknown* does not compile and Release ends an object's
    // life. Being virtual, it also takes room in the vtable ahead of the methods of derived
    // interfaces.
    virtual ~IUnknown() = default;
};

// Events and waits.
HANDLE CreateEventA(const SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
// An object-like macro: it also renames any other identifier CreateEvent in code that includes
// this header.
#define CreateEvent CreateEventA
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Success is WAIT_OBJECT_0, which is zero, so compare the result by name and never test it as a
// boolean.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
DWORD GetLastError();
void SetLastError(DWORD error);

// Modules: the executable, the shared objects of the process and the layer itself, which answers
// to the platform's library names ("d3d12.dll", "dxgi.dll", "d3dcompiler_47.dll").
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
// With this flag, module_name carries an address inside the module, cast to LPCSTR, and not a
// string.
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u
HMODULE GetModuleHandleA(LPCSTR module_name);
BOOL GetModuleHandleExA(DWORD flags, LPCSTR module_name, HMODULE* module);
DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size);
HMODULE LoadLibraryA(LPCSTR file_name);
BOOL FreeLibrary(HMODULE module);
FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name);

// Memory queries, answered from the process's memory map.
#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_FREE 0x00010000u
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
// A modifier added to a base protection: a guarded read-write page reports 0x104, so mask this bit
// off before comparing Protect.
#define PAGE_GUARD 0x100u
// A walk over memory goes on at BaseAddress + RegionSize.
struct MEMORY_BASIC_INFORMATION {
    LPVOID BaseAddress;
    LPVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
};
// Returns the number of bytes written to buffer, with zero meaning failure.
SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* buffer, SIZE_T length);

// Structured exceptions: off Windows, fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE) reach the
// unhandled-exception filter with a record built from the signal.
#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_EXECUTION (-1)
struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    LPVOID ExceptionAddress;
    DWORD NumberParameters;
    // Only the first NumberParameters entries hold data.
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
// The registers of the faulting thread that a crash report reads.
struct CONTEXT {
    DWORD64 Rip;
    DWORD64 Rsp;
    DWORD64 Rbp;
};
struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};
typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* exception_info);
// Returns the filter that was installed before, which the caller keeps if it wants to chain to it
// or restore it.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
