#include "targets.h"

#include "target_support.h"
#include "tiny_fixtures.h"

int ReadTarget(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const fuzz_support::Control control = fuzz_support::ApplyControl(data[size - 1]);
    const testing_bmp::CheckedRead r =
        testing_bmp::ReadAndCheck(fuzz_support::TargetSink(), data, size - 1,
                                  control.cancelAtPoll != 0, &fuzz_support::Console());
    fuzz_support::ResetControl();
    if (!r.fault.empty()) fuzz_support::Finding(r.fault);
    return r.status;
}

std::vector<SeedInput> SeedInputs() {
    std::vector<SeedInput> seeds;
    for (const testing_bmp::TinyFixture& f : testing_bmp::TinyFixtures()) {
        // As stored, on a big-endian host, and cancelled at the first poll.
        const uint8_t controls[] = {0, 1, 2};
        for (uint8_t control : controls) {
            SeedInput seed{f.name + " control " + std::to_string(control), f.bytes};
            seed.bytes.push_back(control);
            seeds.push_back(seed);
        }
    }
    return seeds;
}
