// Where corpus_gen puts its seeds, <root>/<target>/<name>, and the seeds
// of the station's targets (corpus_gen_station.cpp), which are written
// where the station is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "overlay/protocol/bytes.h"

namespace orvix::fuzz {

// The corpus folder; set once by main.
inline std::filesystem::path& corpusRoot() {
    static std::filesystem::path root;
    return root;
}

inline void putSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path dir = corpusRoot() / target;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A 16-bit length or value, high byte first, as the targets' Reader takes it.
inline void putU16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}

void writeStationSeeds();

}  // namespace orvix::fuzz
