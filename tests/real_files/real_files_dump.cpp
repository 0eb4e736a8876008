// real_files_dump.cpp: decodes files and archive members through the library's loaders and
// writes what they give, for scripts/check-real-files to compare with reference readers. One
// request a line on standard input, tab-separated, one answer a line on standard output:
//   bitmap <archive|-> <name> <out>   "ok <w> <h>", RGBA rows top first in <out>
//   sample <archive|-> <name> <out>   "ok <frames> <rate> <channels>", the sample's signed
//                                     16-bit little-endian PCM at the device's rate in <out>
//   decode <path> <out>               "ok <frames> <rate> <channels> <format>", the PCM the
//                                     library's own decoders give at the file's rate
//   font <archive|-> <name> <size>    "ok <height> <ascent> <descent>", the font opened at
//                                     that size as SDL_ttf measures it
//   model <path>                      "ok <parts> <clips>", then a tab and each diagnostic
//   member <archive> <name> <out>     "ok <bytes>", the member's bytes
//   entries <archive>                 "ok <count>", then one line per entry name
// A refusal answers "error <the library's message>".
#include "audio/audio_decode.h"
#include "core/file_io.h"
#include "fx3d/surface3d_internal.h"

#include <torvak.h>

#include <SDL.h>
#include <SDL_mixer.h>
#include <SDL_ttf.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

bool write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}

// A full disk must not pass for a decoding that differs.
std::string unwritten(const std::string& path) { return "error could not write " + path; }

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::string error_answer() { return "error " + one_line(tv::last_error()); }

// The archive a request names, kept open across requests on the same file.
const tv::Archive* archive_for(const std::string& path, std::string& answer) {
    static tv::Archive archive;
    static std::string open_path;
    if (path == open_path) return &archive;
    open_path.clear();
    if (!archive.open(path)) {
        answer = error_answer();
        return nullptr;
    }
    open_path = path;
    return &archive;
}

std::string bitmap(const std::vector<std::string>& f) {
    std::string answer;
    tv::Bitmap* b = nullptr;
    if (f[1] == "-") {
        b = tv::load_bitmap(f[2]);
    } else if (const tv::Archive* a = archive_for(f[1], answer)) {
        b = tv::load_bitmap(*a, f[2]);
    } else {
        return answer;
    }
    if (!b) return error_answer();
    if (b->pixels.empty()) {  // kept compressed for the GPU: no memory copy to compare
        tv::destroy_bitmap(b);
        return "error kept compressed";
    }
    answer = write_file(f[3], b->pixels.data(), b->pixels.size())
                 ? "ok " + std::to_string(b->w) + " " + std::to_string(b->h)
                 : unwritten(f[3]);
    tv::destroy_bitmap(b);
    return answer;
}

std::string sample(const std::vector<std::string>& f) {
    std::string answer;
    tv::Sample* s = nullptr;
    if (f[1] == "-") {
        s = tv::load_sample(f[2]);
    } else if (const tv::Archive* a = archive_for(f[1], answer)) {
        s = tv::load_sample(*a, f[2]);
    } else {
        return answer;
    }
    if (!s) return error_answer();
    int rate = 0, channels = 0;
    Uint16 format = 0;
    Mix_QuerySpec(&rate, &format, &channels);
    const uint64_t frames = s->chunk->alen / (2u * static_cast<unsigned>(channels));
    answer = write_file(f[3], s->chunk->abuf, s->chunk->alen)
                 ? "ok " + std::to_string(frames) + " " + std::to_string(rate) + " " +
                       std::to_string(channels)
                 : unwritten(f[3]);
    tv::destroy_sample(s);
    return answer;
}

std::string decode(const std::vector<std::string>& f) {
    std::vector<unsigned char> bytes;
    std::string error;
    if (!tv::detail::read_input_file(f[1], tv::detail::max_stream_bytes, bytes, error))
        return "error " + one_line(error);
    if (!tv::detail::decoded_here(bytes.data(), bytes.size()))
        return "error not decoded by the library itself";
    tv::detail::DecodedSound sound;
    if (!tv::detail::decode_sound(bytes.data(), bytes.size(), 1ull << 31, sound, error))
        return "error " + one_line(error);
    if (!write_file(f[2], sound.bytes.data(), sound.bytes.size())) return unwritten(f[2]);
    const uint64_t width = SDL_AUDIO_BITSIZE(sound.format) / 8u;
    const uint64_t frames = sound.bytes.size() / (width * static_cast<unsigned>(sound.channels));
    char format[16];
    std::snprintf(format, sizeof format, "%04x", sound.format);
    return "ok " + std::to_string(frames) + " " + std::to_string(sound.rate) + " " +
           std::to_string(sound.channels) + " " + format;
}

std::string font(const std::vector<std::string>& f) {
    std::string answer;
    const int size = std::atoi(f[3].c_str());
    TTF_Font* font = nullptr;
    if (f[1] == "-") {
        font = tv::open_font(f[2], size);
    } else if (const tv::Archive* a = archive_for(f[1], answer)) {
        font = tv::open_font(*a, f[2], size);
    } else {
        return answer;
    }
    if (!font) return error_answer();
    answer = "ok " + std::to_string(TTF_FontHeight(font)) + " " +
             std::to_string(TTF_FontAscent(font)) + " " + std::to_string(TTF_FontDescent(font));
    tv::close_font(font);
    return answer;
}

std::string model(const std::vector<std::string>& f) {
    // No display here: the meshes stay on the CPU.
    std::vector<tv::detail::DeferredMesh> deferred;
    tv::detail::DeferredMeshScope scope(deferred);
    tv::Model* m = tv::load_model(f[1]);
    if (!m) return error_answer();
    std::string answer =
        "ok " + std::to_string(m->parts.size()) + " " + std::to_string(m->clips.size());
    for (const std::string& d : m->diagnostics) answer += "\t" + one_line(d);
    tv::destroy_model(m);
    return answer;
}

std::string member(const std::vector<std::string>& f) {
    std::string answer;
    const tv::Archive* a = archive_for(f[1], answer);
    if (!a) return answer;
    tv::clear_error();
    const std::vector<unsigned char> bytes = a->read(f[2]);
    if (bytes.empty() && !std::string(tv::last_error()).empty()) return error_answer();
    if (!write_file(f[3], bytes.data(), bytes.size())) return unwritten(f[3]);
    return "ok " + std::to_string(bytes.size());
}

std::string entries(const std::vector<std::string>& f) {
    std::string answer;
    const tv::Archive* a = archive_for(f[1], answer);
    if (!a) return answer;
    const std::vector<std::string> names = a->entries();
    answer = "ok " + std::to_string(names.size());
    for (const std::string& n : names) answer += "\n" + one_line(n);
    return answer;
}

}  // namespace

int main() {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    struct Request {
        const char* name;
        size_t fields;
        std::string (*run)(const std::vector<std::string>&);
    };
    static const Request requests[] = {
        {"bitmap", 4, bitmap}, {"sample", 4, sample}, {"decode", 3, decode},  {"font", 4, font},
        {"model", 2, model},   {"member", 4, member}, {"entries", 2, entries}};
    for (std::string line; std::getline(std::cin, line);) {
        const std::vector<std::string> f = split(line);
        std::string answer = "error unknown request";
        for (const Request& r : requests)
            if (!f.empty() && f[0] == r.name && f.size() == r.fields) answer = r.run(f);
        std::cout << answer << std::endl;
    }
    tv::audio_fx_shutdown();
    return 0;
}
