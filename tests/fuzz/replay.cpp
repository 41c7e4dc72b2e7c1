// Runs fuzz inputs without libFuzzer, in any build:
//   oku_fuzz_replay DIR...          every file in the folders; a name ending
//                                   in ".expect<status>.bmp" must give that
//                                   status, other files only their invariants
//   oku_fuzz_replay --seeds         the seed inputs, in memory
//   oku_fuzz_replay --write-seeds DIR   the seed inputs as files, for a corpus
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "targets.h"

namespace {

// The status in a name "<what>.expect<status>.bmp"; false when there is none.
bool ExpectedStatus(const std::string& name, int* status) {
    const std::string tag = ".expect";
    const size_t at = name.rfind(tag);
    if (at == std::string::npos || name.size() < 4 || name.compare(name.size() - 4, 4, ".bmp") != 0)
        return false;
    const std::string digits = name.substr(at + tag.size(), name.size() - 4 - at - tag.size());
    char* end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0') return false;
    *status = static_cast<int>(value);
    return true;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Both targets; the reader's status is the one named.
int RunInput(const std::string& name, const std::vector<uint8_t>& bytes, int* failures) {
    const int status = ReadTarget(bytes.data(), bytes.size());
    RoundTripTarget(bytes.data(), bytes.size());
    int expected = 0;
    if (ExpectedStatus(name, &expected) && status != expected) {
        std::printf("FAIL %s: status %d, expected %d\n", name.c_str(), status, expected);
        ++*failures;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: oku_fuzz_replay DIR... | --seeds | --write-seeds DIR\n", stdout);
        return 2;
    }
    const std::string first = argv[1];
    int failures = 0;
    size_t inputs = 0;
    if (first == "--write-seeds") {
        if (argc != 3) return 2;
        for (const SeedInput& seed : SeedInputs()) {
            std::string file;
            for (char c : seed.name) file += (c == ' ' || c == '/') ? '_' : c;
            const std::string path = std::string(argv[2]) + "/seed_" + file;
            FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr || std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) != seed.bytes.size()) {
                std::printf("cannot write %s\n", path.c_str());
                return 1;
            }
            std::fclose(f);
            ++inputs;
        }
        std::printf("%zu seeds written\n", inputs);
        return 0;
    }
    if (first == "--seeds") {
        for (const SeedInput& seed : SeedInputs()) {
            RunInput(seed.name, seed.bytes, &failures);
            ++inputs;
        }
    } else {
        for (int i = 1; i < argc; ++i) {
            for (const std::string& name : FilesIn(argv[i])) {
                const std::vector<uint8_t> bytes = testing_bmp::ReadFile(std::string(argv[i]) + "/" + name);
                const int status = RunInput(name, bytes, &failures);
                std::printf("%-60s status %d\n", name.c_str(), status);
                ++inputs;
            }
        }
    }
    std::printf("%zu inputs, %d failed\n", inputs, failures);
    return failures == 0 ? 0 : 1;
}
