/*
 * host_imports_win32.cpp - the imports of a PE32+ module and which of them
 * are missing; see host_imports.h.
 *
 * The layout read here: the DOS header's 32-bit offset of the PE header at
 * 0x3C; "PE\0\0"; the file header (machine, number of sections at +2, size
 * of the optional header at +16, 20 bytes); the optional header (magic
 * 0x20B for PE32+, the import table's RVA in data directory 1 at +120);
 * then the section headers (40 bytes: virtual size at +8, virtual address
 * at +12, raw size at +16, raw offset at +20).  Import descriptors are 20
 * bytes, the DLL name's RVA at +12, ended by one of zeros.
 */
#include "agent/host/host_imports.h"

#include "platform/win32.h"
#include "platform/windows/win_util.h"

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

/* Import tables longer than this are not read further: no real module has
 * that many DLLs. */
constexpr size_t kMaxImports = 256;
/* How deep the DLLs beside the module are followed. */
constexpr int kMaxDepth = 4;
/* A module file larger than this is not read. */
constexpr std::streamoff kMaxImage = 256ll * 1024 * 1024;

bool read_u32(const std::string &b, size_t at, uint32_t *out)
{
    if (at > b.size() || b.size() - at < 4)
        return false;
    memcpy(out, b.data() + at, 4);
    return true;
}

bool read_u16(const std::string &b, size_t at, uint16_t *out)
{
    if (at > b.size() || b.size() - at < 2)
        return false;
    memcpy(out, b.data() + at, 2);
    return true;
}

struct section {
    uint32_t vaddr, vsize, raw_size, raw_offset;
};

/* The file offset of RVA, or SIZE_MAX when no section holds it. */
size_t file_offset(const std::vector<section> &sections, uint32_t rva)
{
    for (const section &s : sections) {
        uint32_t span = s.vsize > s.raw_size ? s.vsize : s.raw_size;
        if (rva >= s.vaddr && rva - s.vaddr < span && rva - s.vaddr < s.raw_size)
            return (size_t)s.raw_offset + (rva - s.vaddr);
    }
    return SIZE_MAX;
}

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(clt_widen(path).c_str(), std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size <= 0 || size > kMaxImage)
        return false;
    in.seekg(0);
    out->resize((size_t)size);
    return (bool)in.read(out->data(), size);
}

std::string folder_of(const std::string &path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool exists(const std::string &path)
{
    DWORD attrs = GetFileAttributesW(clt_widen(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

/* On the search path the loader uses after the module's folder. */
bool on_search_path(const std::string &name)
{
    wchar_t found[1024];
    return SearchPathW(nullptr, clt_widen(name).c_str(), nullptr, 1024, found, nullptr) > 0;
}

void collect_missing(const std::string &path, int depth, std::set<std::string> *seen,
                     std::vector<std::string> *missing)
{
    std::string image;
    if (depth > kMaxDepth || !read_file(path, &image))
        return;
    std::string dir = folder_of(path);
    for (const std::string &name : pe_import_names(image)) {
        std::string key = name;
        for (char &c : key)
            c = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (!seen->insert(key).second)
            continue;
        std::string beside = dir + "\\" + name;
        if (exists(beside))
            collect_missing(beside, depth + 1, seen, missing);
        else if (!on_search_path(name))
            missing->push_back(name);
    }
}

} // namespace

std::vector<std::string> pe_import_names(const std::string &b)
{
    std::vector<std::string> names;
    uint32_t pe = 0, sig = 0, import_rva = 0;
    uint16_t nsections = 0, opt_size = 0, magic = 0;
    if (b.size() < 2 || b[0] != 'M' || b[1] != 'Z' || !read_u32(b, 0x3C, &pe) || !read_u32(b, pe, &sig) ||
        sig != 0x00004550u || !read_u16(b, (size_t)pe + 6, &nsections) || !read_u16(b, (size_t)pe + 20, &opt_size) ||
        !read_u16(b, (size_t)pe + 24, &magic) || magic != 0x20B || opt_size < 128 ||
        !read_u32(b, (size_t)pe + 24 + 120, &import_rva) || import_rva == 0)
        return names;
    std::vector<section> sections;
    size_t table = (size_t)pe + 24 + opt_size;
    for (uint16_t i = 0; i < nsections; i++) {
        size_t at = table + (size_t)i * 40;
        section s;
        if (!read_u32(b, at + 8, &s.vsize) || !read_u32(b, at + 12, &s.vaddr) || !read_u32(b, at + 16, &s.raw_size) ||
            !read_u32(b, at + 20, &s.raw_offset))
            return names;
        sections.push_back(s);
    }
    size_t desc = file_offset(sections, import_rva);
    for (size_t i = 0; desc != SIZE_MAX && i < kMaxImports; i++, desc += 20) {
        uint32_t name_rva = 0, first_thunk = 0;
        if (!read_u32(b, desc + 12, &name_rva) || !read_u32(b, desc + 16, &first_thunk))
            break;
        if (name_rva == 0 && first_thunk == 0)
            break;
        size_t at = file_offset(sections, name_rva);
        if (at == SIZE_MAX || at >= b.size())
            continue;
        size_t end = b.find('\0', at);
        if (end == std::string::npos || end == at || end - at > 255)
            continue;
        names.push_back(b.substr(at, end - at));
    }
    return names;
}

std::vector<std::string> missing_imports(const std::string &module_path)
{
    std::set<std::string> seen;
    std::vector<std::string> missing;
    collect_missing(module_path, 0, &seen, &missing);
    return missing;
}
