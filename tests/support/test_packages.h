// Firmware packages for tests and benchmarks, written with the toolkit's zip writer, and the few
// ways a hostile package differs from an honest one: headers that state another size, and deflate
// data that is damaged.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <wx/wfstream.h>
#include <wx/zipstrm.h>

namespace sim {

// One entry: its data written `repeat` times in a row, so that a large entry is streamed into the
// archive and never held whole in memory.
struct PackageEntry {
    std::string name;
    std::string data;
    bool deflate = false;
    size_t repeat = 1;
};

inline bool writePackage(const std::string& path, const std::vector<PackageEntry>& entries, int level = -1)
{
    wxFFileOutputStream file(path, "wb");
    wxZipOutputStream zip(file, level);
    for (const PackageEntry& entry : entries) {
        wxZipEntry* header = new wxZipEntry(entry.name);
        header->SetMethod(entry.deflate ? wxZIP_METHOD_DEFLATE : wxZIP_METHOD_STORE);
        if (!zip.PutNextEntry(header)) {
            return false;
        }
        for (size_t i = 0; i < entry.repeat && !entry.data.empty(); ++i) {
            if (!zip.Write(entry.data.data(), entry.data.size()).IsOk()) {
                return false;
            }
        }
    }
    return zip.Close() && file.Close();
}

namespace detail {

inline uint32_t get(const std::string& bytes, size_t at, int width)
{
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
}

inline void put32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

// A kind of header: its signature, where it holds the name's length, and where the name follows.
struct Header {
    const char* signature;
    size_t nameLengthAt;
    size_t nameAt;
};
const Header LOCAL{"PK\3\4", 26, 30};
const Header CENTRAL{"PK\1\2", 28, 46};

// Where the named entry's headers of one kind start.
inline std::vector<size_t> headers(const std::string& zip, const Header& kind, const std::string& name)
{
    std::vector<size_t> found;
    for (size_t at = zip.find(kind.signature, 0, 4); at != std::string::npos;
         at = zip.find(kind.signature, at + 1, 4)) {
        if (at + kind.nameAt + name.size() <= zip.size() && get(zip, at + kind.nameLengthAt, 2) == name.size() &&
            zip.compare(at + kind.nameAt, name.size(), name) == 0) {
            found.push_back(at);
        }
    }
    return found;
}

// Where the named entry's local and central header start; false unless it has one of each.
inline bool entryHeaders(const std::string& zip, const std::string& name, size_t& local, size_t& central)
{
    const std::vector<size_t> locals = headers(zip, LOCAL, name);
    const std::vector<size_t> centrals = headers(zip, CENTRAL, name);
    if (locals.size() != 1 || centrals.size() != 1) {
        return false;
    }
    local = locals[0];
    central = centrals[0];
    return true;
}

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace detail

// Makes the local and the central header of the named entry state `size` as its length; with
// `stored` as its length in the archive too, as for a stored entry.
inline bool claimSize(const std::string& path, const std::string& name, uint32_t size, bool stored)
{
    using namespace detail;
    std::string zip = readAll(path);
    size_t local, central;
    if (!entryHeaders(zip, name, local, central)) {
        return false;
    }
    put32(zip, local + 22, size);
    put32(zip, central + 24, size);
    if (stored) {
        put32(zip, local + 18, size);
        put32(zip, central + 20, size);
    }
    return writeAll(path, zip);
}

// Flips the bits of one byte in the middle of the named entry's data as the archive holds it.
inline bool damageData(const std::string& path, const std::string& name)
{
    using namespace detail;
    std::string zip = readAll(path);
    size_t local, central;
    if (!entryHeaders(zip, name, local, central)) {
        return false;
    }
    const size_t extraLength = get(zip, local + LOCAL.nameLengthAt + 2, 2);
    const size_t data = local + LOCAL.nameAt + name.size() + extraLength;
    const uint32_t length = get(zip, central + 20, 4);
    if (length == 0 || data + length > zip.size()) {
        return false;
    }
    zip[data + length / 2] = static_cast<char>(~zip[data + length / 2]);
    return writeAll(path, zip);
}

}  // namespace sim
