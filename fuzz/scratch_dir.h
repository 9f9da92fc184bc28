// A private folder for the targets that must go through the file system,
// made once per fuzzing process and removed at exit: inside
// $ORVIX_FUZZ_SCRATCH when set (scripts/fuzz.sh sets it, and removes it
// also after a crash), else on the memory-backed /dev/shm where there is
// one, so that the writers' flushes cost nothing.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "overlay/protocol/bytes.h"

namespace orvix::fuzz {

inline const std::string& scratchDir() {
    // Never destroyed, so that the exit handler still finds the name.
    static const std::string* dir = [] {
        std::error_code ec;
        const char* given = std::getenv("ORVIX_FUZZ_SCRATCH");
        std::string base = given && *given                                 ? given
                           : std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                                           : "/tmp";
        auto* pattern = new std::string(base + "/orvix-fuzz-XXXXXX");
        if (!mkdtemp(pattern->data())) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchDir(), ignored);
        });
        return pattern;
    }();
    return *dir;
}

// Replaces the file's content with the bytes.
inline void putFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The file's bytes; empty when it cannot be read.
inline Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orvix::fuzz
