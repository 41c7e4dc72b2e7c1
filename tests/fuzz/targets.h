// The bodies of the fuzz targets, shared by the libFuzzer executables and
// the replayer that runs the regression folder in the ordinary builds.
//
// An input is a file followed by one control byte: bit 0 sets the byte-order
// flag (as on a big-endian host), bits 1 to 3 name the cancel poll (1 to 7)
// that answers yes, 0 for none. A broken invariant is reported on the
// console and aborts, which both libFuzzer and CTest count as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads the file of the input; returns the reader's status.
int ReadTarget(const uint8_t* data, size_t size);

// Reads the file of the input and, when that succeeds, writes the image and
// reads the written file again, which must give the same image. Returns the
// status of the first read.
int RoundTripTarget(const uint8_t* data, size_t size);

// Seed inputs made from the test fixtures, control byte included.
struct SeedInput {
    std::string name;
    std::vector<uint8_t> bytes;
};
std::vector<SeedInput> SeedInputs();
