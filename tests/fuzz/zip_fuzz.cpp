// zip_fuzz.cpp: the ZIP reader on arbitrary bytes: open, list, and read every member.
#include "core/archive.h"

#include "fuzz_scratch.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader works on files: the input is written to one scratch file per process.
    if (!tv::fuzz::write_scratch("zip", data, size)) return 0;
    const std::string& path = tv::fuzz::scratch_path("zip");

    tv::Archive archive;
    if (!archive.open(path)) return 0;
    for (const std::string& name : archive.entries()) {
        if (!archive.contains(name)) std::abort();  // every listed name must be found again
        (void)archive.read(name);
    }
    archive.close();
    return 0;
}
