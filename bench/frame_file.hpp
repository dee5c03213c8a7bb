// A frame file of the bench corpus and the examples, named
// <name>-<W>x<H>.<mode>.frame: its size and mode from the name, its bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

struct FrameFile {
    std::string name;  // the file's name without its folder
    std::uint64_t width = 0, height = 0;
    bool is_422 = false;
    std::vector<std::uint8_t> data;
};

// The file at `path`, or nothing (with a line on standard error) when its
// name does not give the size.
inline std::optional<FrameFile> read_frame_file(const std::string& path) {
    static const std::regex size_re(R"(-(\d+)x(\d+)\.(422|444)\.frame$)");
    std::smatch m;
    if (!std::regex_search(path, m, size_re)) {
        std::fprintf(stderr, "%s: not named <name>-<W>x<H>.<mode>.frame\n", path.c_str());
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    FrameFile f;
    f.name = path.substr(path.find_last_of('/') + 1);
    f.width = std::stoull(m[1]);
    f.height = std::stoull(m[2]);
    f.is_422 = m[3] == "422";
    f.data.assign(std::istreambuf_iterator<char>(in), {});
    return f;
}
