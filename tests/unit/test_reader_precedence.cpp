// Files with two faults at once: the one met first in reading order decides
// the line and the status, so that moving a check shows here.
#include <gtest/gtest.h>

#include <vector>

#include "reader_fixture.h"

namespace {

using testing_bmp::BmpRecipe;
using testing_bmp::BottomUp;
using testing_bmp::Build;
using testing_bmp::Bytes;
using testing_bmp::ReadFailureCase;
using testing_bmp::Truncated;

// An 8-bit image of width 2 and two rows with a two-entry table.
BmpRecipe Indexed8() {
    BmpRecipe s;
    s.width = 2;
    s.height = 2;
    s.bits = 8;
    s.palette = {{1, 2, 3}, {4, 5, 6}};
    s.data = BottomUp({{0, 1}, {1, 0}});
    return s;
}

// A 16-bit image of width 2 and two rows, its masks behind a 40-byte header.
BmpRecipe Masked16() { return testing_bmp::Masked565(2, {{1, 2, 3, 4}, {5, 6, 7, 8}}); }

// The end of the colour table of a file built from `s` with bfOffBits left
// to the builder.
size_t TableEnd(const BmpRecipe& s) { return Build(s).size() - s.data.size(); }

std::vector<ReadFailureCase> PrecedenceCases() {
    std::vector<ReadFailureCase> cases;
    {
        BmpRecipe s = Indexed8();
        s.bits = 5;
        cases.push_back({"bad depth, file ends in the header", Truncated(Build(s), 40), -1,
                         "BMP READ HEADER FAIL.\n"});
        cases.push_back({"bad depth, file ends in the table", Truncated(Build(s), 58), -1,
                         "Error: Unsuported BMP format\n"});
    }
    {
        BmpRecipe s = Indexed8();
        s.compression = 4;
        cases.push_back({"palette depth, unknown compression, file ends in the table",
                         Truncated(Build(s), 58), -1, "BMP READ PALETTE FAIL.\n"});
        cases.push_back({"palette depth, unknown compression, no rows",
                         Truncated(Build(s), TableEnd(s)), -1,
                         "Unsupported compresion of BMP file.\n"});
    }
    {
        BmpRecipe s = Indexed8();
        s.width = 0x10000;
        s.height = 0x10000;
        s.compression = 3;
        s.data.clear();
        cases.push_back({"block beyond 32 bits, file ends before the masks", Build(s), -4,
                         "Memory full.\n"});
    }
    {
        const BmpRecipe s = Masked16();
        cases.push_back({"16 bits, file ends in the masks, no rows", Truncated(Build(s), 60), -3,
                         "Error: can't read file '%s'\n"});
        cases.push_back({"16 bits, masks whole, rows short", Truncated(Build(s), 66 + 5), -1,
                         "BMP READ DATA FAIL.\n"});
    }
    {
        BmpRecipe s = Masked16();
        s.compression = 5;
        s.withMasks = false;
        s.palette = {{1, 2, 3}};
        cases.push_back({"16 bits, embedded stream, file ends in the table", Truncated(Build(s), 56),
                         -1, "BMP READ PALETTE FAIL.\n"});
        cases.push_back({"16 bits, embedded stream, no rows", Truncated(Build(s), TableEnd(s)), -1,
                         "Unsupported compresion of BMP file.\n"});
    }
    {
        BmpRecipe s;  // the compression of a 24-bit file plays no part in its rows
        s.width = 1;
        s.height = 2;
        s.compression = 1;
        s.data = BottomUp({{1, 2, 3}, {4, 5, 6}});
        cases.push_back({"24 bits, compression 1, rows short", Truncated(Build(s), 54 + 5), -1,
                         "BMP READ DATA FAIL.\n"});
    }
    return cases;
}

TEST(ReaderPrecedence, TheFaultMetFirstDecides) {
    testing_bmp::ExpectReadFailures(PrecedenceCases());
}

}  // namespace
