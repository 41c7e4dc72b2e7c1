// One tiny valid file per decoding path of the reader. The corruption sweep
// damages each of them byte by byte; the fuzz targets start from them.
#pragma once

#include <string>
#include <vector>

#include "bmp_builder.h"

namespace testing_bmp {

struct TinyFixture {
    std::string name;
    Bytes bytes;
};

inline std::vector<TinyFixture> TinyFixtures() {
    const RgbTriple black{0, 0, 0}, white{255, 255, 255}, red{255, 0, 0}, green{0, 255, 0},
        blue{0, 0, 255};
    std::vector<TinyFixture> out;
    auto add = [&out](const char* name, const BmpRecipe& s) { out.push_back({name, Build(s)}); };

    BmpRecipe bw;
    bw.width = 10;
    bw.height = 2;
    bw.bits = 1;
    bw.palette = {black, white};
    bw.data = BottomUp({{0x80, 0x40}, {0xFF, 0xC0}});
    add("1-bit black-white", bw);
    BmpRecipe wb = bw;
    wb.palette = {white, black};
    add("1-bit white-black", wb);
    BmpRecipe indexed1 = bw;
    indexed1.palette = {red, white};
    add("1-bit indexed", indexed1);
    BmpRecipe topDown1 = indexed1;
    topDown1.height = -2;
    add("1-bit indexed top-down", topDown1);

    BmpRecipe two;
    two.width = 5;
    two.height = 2;
    two.bits = 2;
    two.palette = {black, red, green, blue};
    two.data = BottomUp({{0x1B, 0x40}, {0xE4, 0x80}});
    add("2-bit", two);

    BmpRecipe four;
    four.width = 3;
    four.height = 2;
    four.bits = 4;
    four.palette = {black, red, green};
    four.data = BottomUp({{0x01, 0x20}, {0x21, 0x00}});
    add("4-bit", four);

    BmpRecipe eight;
    eight.width = 3;
    eight.height = 2;
    eight.bits = 8;
    eight.palette = {black, red, green, blue};
    eight.data = BottomUp({{0, 1, 2}, {3, 2, 1}});
    add("8-bit", eight);
    BmpRecipe topDown8 = eight;
    topDown8.height = -2;
    add("8-bit top-down", topDown8);

    // The OS/2 headers: a 12-byte one with a table cut short by bfOffBits,
    // and a 16-byte version 2 one with the table its depth gives.
    BmpRecipe core8 = eight;
    core8.infoSize = 12;
    add("8-bit, 12-byte OS/2 header", core8);
    BmpRecipe shortInfo4 = four;
    shortInfo4.infoSize = 16;
    shortInfo4.palette = GrayTable(16);
    add("4-bit, 16-byte OS/2 header", shortInfo4);
    BmpRecipe longHeader = eight;
    longHeader.infoSize = 124;
    add("8-bit, 124-byte info header", longHeader);

    BmpRecipe rle8 = eight;
    rle8.width = 4;
    rle8.compression = 1;
    // A run, an end of line, an absolute run with its padding, a delta, the end.
    rle8.data = {0x03, 0x02, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00,
                 0x00, 0x02, 0x01, 0x00, 0x01, 0x03, 0x00, 0x01};
    add("RLE8", rle8);
    BmpRecipe topDownRle8 = rle8;
    topDownRle8.height = -2;
    add("RLE8 top-down", topDownRle8);
    BmpRecipe rle4 = four;
    rle4.width = 5;
    rle4.compression = 2;
    rle4.data = {0x05, 0x12, 0x00, 0x00, 0x00, 0x03, 0x12, 0x30,
                 0x00, 0x02, 0x01, 0x00, 0x01, 0x20, 0x00, 0x01};
    add("RLE4", rle4);
    BmpRecipe topDownRle4 = rle4;
    topDownRle4.height = -2;
    add("RLE4 top-down", topDownRle4);

    BmpRecipe rgb24;
    rgb24.width = 3;
    rgb24.height = 2;
    rgb24.bits = 24;
    rgb24.data = BottomUp({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18}});
    add("24-bit", rgb24);
    BmpRecipe topDown24 = rgb24;
    topDown24.height = -2;
    add("24-bit top-down", topDown24);

    BmpRecipe rgb16;
    rgb16.width = 3;
    rgb16.height = 2;
    rgb16.bits = 16;
    rgb16.data = BottomUp({{0xFF, 0x7F, 0x00, 0x00, 0x1F, 0x7C}, {0xE0, 0x03, 0x1F, 0x00, 0x00, 0x7C}});
    add("16-bit", rgb16);
    BmpRecipe fields16 = rgb16;
    fields16.compression = 3;
    fields16.withMasks = true;
    fields16.masks[0] = 0xF800;
    fields16.masks[1] = 0x07E0;
    fields16.masks[2] = 0x001F;
    add("16-bit bit fields", fields16);

    BmpRecipe rgb32;
    rgb32.width = 2;
    rgb32.height = 2;
    rgb32.bits = 32;
    rgb32.data = BottomUp({{1, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 9, 0, 10, 11, 12, 0}});
    add("32-bit", rgb32);
    BmpRecipe fields32 = rgb32;
    fields32.compression = 3;
    fields32.withMasks = true;
    fields32.masks[0] = 0x000000FF;
    fields32.masks[1] = 0x0000FF00;
    fields32.masks[2] = 0x00FF0000;
    add("32-bit bit fields", fields32);

    // The coded kinds of OS/2 version 2 headers, and 64-bit pixels.
    BmpRecipe rle24;
    rle24.infoSize = 64;
    rle24.width = 3;
    rle24.height = 2;
    rle24.bits = 24;
    rle24.compression = 4;
    // An absolute run with its pad byte, an end of line, a run, a delta, a
    // run, the end.
    rle24.data = {0x00, 0x03, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x00, 0x00, 0x00, 0x01, 1, 2, 3,
                  0x00, 0x02, 0x01, 0x00, 0x01, 4, 5, 6, 0x00, 0x01};
    add("RLE24", rle24);
    BmpRecipe topDownRle24 = rle24;
    topDownRle24.height = -2;
    add("RLE24 top-down", topDownRle24);
    BmpRecipe huffman;
    huffman.infoSize = 64;
    huffman.width = 8;
    huffman.height = 2;
    huffman.bits = 1;
    huffman.compression = 3;
    huffman.palette = {white, black};
    // End of line, 3 white, 5 black, end of line, 8 white.
    huffman.data = {0x00, 0x18, 0x30, 0x01, 0x98};
    add("Huffman 1D", huffman);
    BmpRecipe huffmanIndexed = huffman;
    huffmanIndexed.palette = {red, blue};
    add("Huffman 1D indexed", huffmanIndexed);
    BmpRecipe rgba64;
    rgba64.width = 2;
    rgba64.height = 2;
    rgba64.bits = 64;
    for (int k = 0; k < 16; ++k) PutLe16(rgba64.data, static_cast<uint16_t>(k * 700 - 1000));
    add("64-bit", rgba64);
    return out;
}

}  // namespace testing_bmp
