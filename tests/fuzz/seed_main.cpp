/*
 * seed_main.cpp - the entry point of a fuzz target in a build without
 * libFuzzer: runs the target once over every file named (a folder stands
 * for the files in it, in name order), as libFuzzer would run them, and
 * fails if any input does.  So the targets keep building with every
 * compiler, and their seeds, and the inputs of faults found, are checked
 * under every sanitizer at each test run.
 */
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; i++) {
        fs::path p = argv[i];
        if (fs::is_directory(p)) {
            std::vector<fs::path> in_dir;
            for (const auto &e : fs::directory_iterator(p))
                if (e.is_regular_file())
                    in_dir.push_back(e.path());
            std::sort(in_dir.begin(), in_dir.end());
            inputs.insert(inputs.end(), in_dir.begin(), in_dir.end());
        } else {
            inputs.push_back(p);
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s FILE|FOLDER...\n", argv[0]);
        return 2;
    }
    for (const fs::path &p : inputs) {
        std::ifstream f(p, std::ios::binary);
        if (!f) {
            fprintf(stderr, "%s: cannot be read\n", p.c_str());
            return 1;
        }
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        /* A block of exactly the input's size, as libFuzzer hands it over. */
        std::vector<uint8_t> input(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    printf("%zu inputs passed\n", inputs.size());
    return 0;
}
