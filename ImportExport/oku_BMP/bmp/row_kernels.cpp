// Every fast loop here handles whole groups of pixels and leaves the rest of
// the row to the plain loop, so that each output byte depends only on its own
// pixel and the two versions agree byte for byte.
#include "bmp/row_kernels.h"

#include <cstdint>
#include <cstring>

#include "bmp/tuning.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define OKU_X86_VECTORS 1
#include <immintrin.h>
// A 32-bit caller (a host built by another compiler) may enter with the
// stack aligned to 4 bytes only: the vector loops realign it themselves.
#if defined(__i386__)
#define OKU_VECTORS(isa) __attribute__((target(isa), force_align_arg_pointer))
#else
#define OKU_VECTORS(isa) __attribute__((target(isa)))
#endif
#endif

#ifndef OKU_VECTORS
#define OKU_VECTORS(isa)
#endif

bool forcePlainRows = false;
bool avoidAvx2Rows = false;

namespace {

#ifdef OKU_X86_VECTORS
// SSE2 is part of x86-64; SSSE3 (the byte shuffle) is asked of the CPU once,
// at the first row rather than at load: a load writes nothing, and two
// threads asking first meet in the guard of the static, which the tools see.
bool UseVectors() {
    static const bool ssse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3") != 0);
    return ssse3 && !forcePlainRows;
}
// AVX2 is asked for in the same way, for the swizzle only.
bool UseAvx2() {
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return avx2 && !forcePlainRows && !avoidAvx2Rows;
}
// SSE2 loops: asked of a 32-bit CPU too.
#if defined(__i386__)
bool UseSse2() {
    static const bool sse2 = (__builtin_cpu_init(), __builtin_cpu_supports("sse2") != 0);
    return sse2 && !forcePlainRows;
}
#else
bool UseSse2() { return !forcePlainRows; }
#endif
#endif

inline uint8_t Channel(uint32_t pixel, BitChannel c) {
    return static_cast<uint8_t>(((pixel & c.mask) >> c.right) << c.left);
}

#ifdef OKU_X86_VECTORS

// The shuffles that turn three 16-byte loads (16 pixels) into three
// swizzled vectors, each output vector put together from the one or two
// inputs its bytes come from.
struct SixteenPixelShuffles {
    __m128i a0, b0, a1, b1, c1, b2, c2;
};

OKU_VECTORS("ssse3") inline SixteenPixelShuffles MakeSixteenPixelShuffles() {
    SixteenPixelShuffles m;
    m.a0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
    m.b0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
    m.a1 = _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    m.b1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
    m.c1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
    m.b2 = _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    m.c2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    return m;
}

template <bool Streamed>
OKU_VECTORS("ssse3") inline void Put(__m128i* out, __m128i v) {
    if (Streamed)
        _mm_stream_si128(out, v);
    else
        _mm_storeu_si128(out, v);
}

// Swizzles the 16 pixels at `source` into `target`; `Streamed` stores them
// past the cache (`target` then on a 16-byte boundary).
template <bool Streamed>
OKU_VECTORS("ssse3") inline void SwizzleSixteen(const SixteenPixelShuffles& m,
                                                const uint8_t* source, uint8_t* target) {
    const __m128i* in = reinterpret_cast<const __m128i*>(source);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    __m128i* out = reinterpret_cast<__m128i*>(target);
    Put<Streamed>(out, _mm_or_si128(_mm_shuffle_epi8(a, m.a0), _mm_shuffle_epi8(b, m.b0)));
    Put<Streamed>(out + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m.a1),
                                                     _mm_shuffle_epi8(b, m.b1)),
                                        _mm_shuffle_epi8(c, m.c1)));
    Put<Streamed>(out + 2, _mm_or_si128(_mm_shuffle_epi8(b, m.b2), _mm_shuffle_epi8(c, m.c2)));
}

// Sixteen pixels per step (SwizzleSixteen). Then four pixels
// per step: 16 bytes loaded, 12 of them reordered, the 4 stored beyond them
// rewritten by the next step or the plain tail.
OKU_VECTORS("ssse3") size_t SwizzleSsse3(const uint8_t* source, uint8_t* target,
                                                     size_t pixels) {
    const SixteenPixelShuffles m = MakeSixteenPixelShuffles();
    size_t x = 0;
    for (; x + 16 <= pixels; x += 16) SwizzleSixteen<false>(m, source + 3 * x, target + 3 * x);
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
    for (; x + 6 <= pixels; x += 4) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 3 * x), _mm_shuffle_epi8(in, order));
    }
    return x;
}

// Each output byte comes from at most 2 bytes either side of its place, so
// each 16-byte output lane is shuffled out of two inputs loaded 2 bytes
// before it and 2 after (the lane's masks depend on where it falls in the
// 3-byte pattern): 32 pixels per step in three 32-byte stores and six
// shuffles, where the SSSE3 loop needs six stores and fourteen. The first
// pixel is swizzled apart, for the load before it; the tail left to SSSE3.
// Measured on a 15-CPU EPYC, a 24-bit 1000 x 1000 read back to back alone:
// 0.29 ms against 0.31. Loops that halve the shuffles but not the stores
// were slower there (0.335 ms: lanes loaded and stored 12 bytes apart), as
// were rows read straight into place and swizzled there (no faster at any
// group size from 12 to 384 KiB: the read's own copy is most of the time).
OKU_VECTORS("avx2") size_t SwizzleAvx2(const uint8_t* source, uint8_t* target, size_t pixels) {
    // 98 bytes read from 3 * x - 2 on, so 33 pixels must be left.
    if (pixels < 34) return 0;
    // Lanes 16 bytes apart fall at 0, 1, 2 in the pattern, then again. From
    // the load 2 bytes early, -1 where the byte lies beyond it:
    const __m256i e0 = _mm256_setr_epi8(4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15, 14, -1,
                                        2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13, -1, -1);
    const __m256i e1 = _mm256_setr_epi8(0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1, -1, 15,
                                        4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15, 14, -1);
    const __m256i e2 = _mm256_setr_epi8(2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13, -1, -1,
                                        0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1, -1, 15);
    // and those from the load 2 bytes late.
    const __m256i l0 = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 12, -1,
                                        -1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, -1, 14, 13);
    const __m256i l1 = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 13,
                                        12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        12, -1, -1, 15);
    const __m256i l2 = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        14, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, 13, 12, -1);
    target[0] = source[2];
    target[1] = source[1];
    target[2] = source[0];
    size_t x = 1;
    for (; x + 33 <= pixels; x += 32) {
        const uint8_t* in = source + 3 * x;
        __m256i* out = reinterpret_cast<__m256i*>(target + 3 * x);
        const auto* at = reinterpret_cast<const __m256i*>(in - 2);
        const auto* late = reinterpret_cast<const __m256i*>(in + 2);
        const __m256i a0 = _mm256_loadu_si256(at), b0 = _mm256_loadu_si256(late);
        const __m256i a1 = _mm256_loadu_si256(at + 1), b1 = _mm256_loadu_si256(late + 1);
        const __m256i a2 = _mm256_loadu_si256(at + 2), b2 = _mm256_loadu_si256(late + 2);
        _mm256_storeu_si256(out, _mm256_or_si256(_mm256_shuffle_epi8(a0, e0),
                                                 _mm256_shuffle_epi8(b0, l0)));
        _mm256_storeu_si256(out + 1, _mm256_or_si256(_mm256_shuffle_epi8(a1, e1),
                                                     _mm256_shuffle_epi8(b1, l1)));
        _mm256_storeu_si256(out + 2, _mm256_or_si256(_mm256_shuffle_epi8(a2, e2),
                                                     _mm256_shuffle_epi8(b2, l2)));
    }
    return x;
}

// Eight 16-bit pixels per step into 24 bytes. Streamed (past the cache, into
// the line-aligned `target`), 64 pixels per step: each pair of steps joined
// into three whole 16-byte stores.
template <bool Stream>
OKU_VECTORS("ssse3") size_t Convert16Ssse3(const uint8_t* source, uint8_t* target,
                                           size_t width, BitChannel red, BitChannel green,
                                           BitChannel blue) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    const BitChannel channels[3] = {red, green, blue};
    __m128i masks[3], rights[3], lefts[3];
    for (int c = 0; c < 3; ++c) {
        masks[c] = _mm_set1_epi16(static_cast<short>(channels[c].mask & 0xFFFFu));
        rights[c] = _mm_cvtsi32_si128(static_cast<int>(channels[c].right));
        lefts[c] = _mm_cvtsi32_si128(static_cast<int>(channels[c].left));
    }
    const __m128i rg0 = _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m128i b0 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i rg1 = _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b1 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    // The 24 bytes of the 8 pixels at `at`: 16 in *first, 8 in the low half
    // of *second.
    const auto eight = [&](const uint8_t* at, __m128i* first, __m128i* second)
        __attribute__((target("ssse3"))) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i out[3];
        for (int c = 0; c < 3; ++c) {
            __m128i t = _mm_and_si128(v, masks[c]);
            t = _mm_srl_epi16(t, rights[c]);
            t = _mm_sll_epi16(t, lefts[c]);
            out[c] = _mm_and_si128(t, low);
        }
        const __m128i rg = _mm_packus_epi16(out[0], out[1]);
        const __m128i b = _mm_packus_epi16(out[2], out[2]);
        *first = _mm_or_si128(_mm_shuffle_epi8(rg, rg0), _mm_shuffle_epi8(b, b0));
        *second = _mm_or_si128(_mm_shuffle_epi8(rg, rg1), _mm_shuffle_epi8(b, b1));
    };
    size_t x = 0;
    if (Stream) {
        for (; x + 64 <= width; x += 64) {
            for (size_t k = x; k < x + 64; k += 16) {
                __m128i f0, s0, f1, s1;
                eight(source + 2 * k, &f0, &s0);
                eight(source + 2 * k + 16, &f1, &s1);
                __m128i* out = reinterpret_cast<__m128i*>(target + 3 * k);
                _mm_stream_si128(out, f0);
                _mm_stream_si128(out + 1, _mm_unpacklo_epi64(s0, f1));
                _mm_stream_si128(out + 2, _mm_alignr_epi8(s1, f1, 8));
            }
        }
        return x;
    }
    for (; x + 8 <= width; x += 8) {
        __m128i first, second;
        eight(source + 2 * x, &first, &second);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 3 * x), first);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(target + 3 * x + 16), second);
    }
    return x;
}

// Convert16Ssse3 sixteen pixels at a time, each 16-byte lane converting
// eight of them as the SSSE3 loop does, with half its instructions (measured
// on a 6000 x 4000 read: the conversion, not memory, bounds it).
template <bool Stream>
OKU_VECTORS("avx2") size_t Convert16Avx2(const uint8_t* source, uint8_t* target, size_t width,
                                         BitChannel red, BitChannel green, BitChannel blue) {
    const __m256i low = _mm256_set1_epi16(0x00FF);
    const BitChannel channels[3] = {red, green, blue};
    __m256i masks[3];
    __m128i rights[3], lefts[3];
    for (int c = 0; c < 3; ++c) {
        masks[c] = _mm256_set1_epi16(static_cast<short>(channels[c].mask & 0xFFFFu));
        rights[c] = _mm_cvtsi32_si128(static_cast<int>(channels[c].right));
        lefts[c] = _mm_cvtsi32_si128(static_cast<int>(channels[c].left));
    }
    const __m256i rg0 = _mm256_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5,
                                         0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m256i b0 = _mm256_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1,
                                        -1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m256i rg1 = _mm256_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1,
                                         -1, 13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1,
                                         -1, -1);
    const __m256i b1 = _mm256_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1,
                                        -1, -1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1,
                                        -1, -1);
    size_t x = 0;
    const size_t step = Stream ? 64 : 16;
    for (; x + step <= width; x += step) {
        for (size_t k = x; k < x + step; k += 16) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 2 * k));
            __m256i out[3];
            for (int c = 0; c < 3; ++c) {
                __m256i t = _mm256_and_si256(v, masks[c]);
                t = _mm256_srl_epi16(t, rights[c]);
                t = _mm256_sll_epi16(t, lefts[c]);
                out[c] = _mm256_and_si256(t, low);
            }
            const __m256i rg = _mm256_packus_epi16(out[0], out[1]);
            const __m256i b = _mm256_packus_epi16(out[2], out[2]);
            // Per lane: its 8 pixels' first 16 bytes, then 8 more.
            const __m256i first =
                _mm256_or_si256(_mm256_shuffle_epi8(rg, rg0), _mm256_shuffle_epi8(b, b0));
            const __m256i second =
                _mm256_or_si256(_mm256_shuffle_epi8(rg, rg1), _mm256_shuffle_epi8(b, b1));
            const __m128i f0 = _mm256_castsi256_si128(first);
            const __m128i f1 = _mm256_extracti128_si256(first, 1);
            const __m128i s0 = _mm256_castsi256_si128(second);
            const __m128i s1 = _mm256_extracti128_si256(second, 1);
            __m128i* to = reinterpret_cast<__m128i*>(target + 3 * k);
            if (Stream) {
                _mm_stream_si128(to, f0);
                _mm_stream_si128(to + 1, _mm_unpacklo_epi64(s0, f1));
                _mm_stream_si128(to + 2, _mm_alignr_epi8(s1, f1, 8));
            } else {
                _mm_storeu_si128(to, f0);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(target + 3 * k + 16), s0);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 3 * k + 24), f1);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(target + 3 * k + 40), s1);
            }
        }
    }
    return x;
}

// The byte of a 32-bit pixel that a channel is, when its mask is one whole
// byte (or empty: -1, which a byte shuffle turns into 0); false otherwise.
bool WholeByte(const BitChannel& c, int8_t* index) {
    if (c.mask == 0) {
        *index = -1;
        return true;
    }
    if (c.left != 0 || c.right % 8u != 0 || c.right > 24u || c.mask != 0xFFu << c.right)
        return false;
    *index = static_cast<int8_t>(c.right / 8u);
    return true;
}

// Channels that are whole bytes, as most files have them: one byte shuffle
// per four pixels. The 4 bytes stored beyond each 12 are rewritten later.
OKU_VECTORS("ssse3") size_t Convert32BytesSsse3(const uint8_t* source,
                                                            uint8_t* target, size_t width,
                                                            const int8_t (&index)[3]) {
    int8_t order[16];
    for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 3; ++c)
            order[3 * p + c] = index[c] < 0 ? int8_t{-1} : static_cast<int8_t>(4 * p + index[c]);
    for (int i = 12; i < 16; ++i) order[i] = -1;
    const __m128i pick = _mm_loadu_si128(reinterpret_cast<const __m128i*>(order));
    size_t x = 0;
    for (; x + 6 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 3 * x), _mm_shuffle_epi8(v, pick));
    }
    return x;
}

// Four 32-bit pixels per step: the channels computed in 32-bit lanes, then
// packed to 12 bytes; the 4 bytes stored beyond are rewritten later.
OKU_VECTORS("ssse3") size_t Convert32Ssse3(const uint8_t* source, uint8_t* target,
                                                       size_t width, BitChannel red,
                                                       BitChannel green, BitChannel blue) {
    const __m128i low = _mm_set1_epi32(0xFF);
    const BitChannel channels[3] = {red, green, blue};
    __m128i masks[3], rights[3], lefts[3];
    for (int c = 0; c < 3; ++c) {
        masks[c] = _mm_set1_epi32(static_cast<int>(channels[c].mask));
        rights[c] = _mm_cvtsi32_si128(static_cast<int>(channels[c].right));
        lefts[c] = _mm_cvtsi32_si128(static_cast<int>(channels[c].left));
    }
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    size_t x = 0;
    for (; x + 6 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 4 * x));
        __m128i out[3];
        for (int c = 0; c < 3; ++c) {
            __m128i t = _mm_and_si128(v, masks[c]);
            t = _mm_srl_epi32(t, rights[c]);
            t = _mm_sll_epi32(t, lefts[c]);
            out[c] = _mm_and_si128(t, low);
        }
        const __m128i rgb = _mm_or_si128(_mm_or_si128(out[0], _mm_slli_epi32(out[1], 8)),
                                         _mm_slli_epi32(out[2], 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 3 * x), _mm_shuffle_epi8(rgb, pack));
    }
    return x;
}

// 16 source bytes per step (SSE2): 32 pixels of 4 bits or 64 of 2 bits.
// Stores that bypass the cache, for targets too large to stay in it: the
// lines are written whole without being read first. The target must be
// 16-byte aligned.
template <bool Stream>
inline __attribute__((target("sse2"))) void Store16(uint8_t* target, __m128i v) {
    if (Stream)
        _mm_stream_si128(reinterpret_cast<__m128i*>(target), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target), v);
}

template <bool Stream>
OKU_VECTORS("sse2") size_t Expand4Sse2(const uint8_t* source, uint8_t* target, size_t width) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    size_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x / 2));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
        const __m128i lowHalf = _mm_and_si128(v, nibble);
        Store16<Stream>(target + x, _mm_unpacklo_epi8(high, lowHalf));
        Store16<Stream>(target + x + 16, _mm_unpackhi_epi8(high, lowHalf));
    }
    return x;
}

// Expand4Sse2 64 pixels per step: each source byte widened to 16 bits in
// place, its high nibble shifted into the low byte and its low nibble into
// the high one (no unpacking across lanes needed). The target must be
// 32-byte aligned to stream.
template <bool Stream>
OKU_VECTORS("avx2") size_t Expand4Avx2(const uint8_t* source, uint8_t* target, size_t width) {
    const __m256i lowNibble = _mm256_set1_epi16(0x0F00);
    size_t x = 0;
    for (; x + 64 <= width; x += 64) {
        for (size_t h = 0; h < 2; ++h) {
            const __m256i v = _mm256_cvtepu8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x / 2 + 16 * h)));
            const __m256i out = _mm256_or_si256(
                _mm256_srli_epi16(v, 4), _mm256_and_si256(_mm256_slli_epi16(v, 8), lowNibble));
            auto* to = reinterpret_cast<__m256i*>(target + x + 32 * h);
            if (Stream)
                _mm256_stream_si256(to, out);
            else
                _mm256_storeu_si256(to, out);
        }
    }
    return x;
}

template <bool Stream>
OKU_VECTORS("sse2") size_t Expand2Sse2(const uint8_t* source, uint8_t* target, size_t width) {
    const __m128i two = _mm_set1_epi8(0x03);
    size_t x = 0;
    for (; x + 64 <= width; x += 64) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x / 4));
        const __m128i p0 = _mm_and_si128(_mm_srli_epi16(v, 6), two);
        const __m128i p1 = _mm_and_si128(_mm_srli_epi16(v, 4), two);
        const __m128i p2 = _mm_and_si128(_mm_srli_epi16(v, 2), two);
        const __m128i p3 = _mm_and_si128(v, two);
        const __m128i a0 = _mm_unpacklo_epi8(p0, p1), a1 = _mm_unpackhi_epi8(p0, p1);
        const __m128i b0 = _mm_unpacklo_epi8(p2, p3), b1 = _mm_unpackhi_epi8(p2, p3);
        Store16<Stream>(target + x, _mm_unpacklo_epi16(a0, b0));
        Store16<Stream>(target + x + 16, _mm_unpackhi_epi16(a0, b0));
        Store16<Stream>(target + x + 32, _mm_unpacklo_epi16(a1, b1));
        Store16<Stream>(target + x + 48, _mm_unpackhi_epi16(a1, b1));
    }
    return x;
}

// Whole 64-byte lines of `bytes` from `source` into the line-aligned
// `target`.
OKU_VECTORS("sse2") size_t StreamBytes(const uint8_t* source, uint8_t* target, size_t bytes) {
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 48));
        Store16<true>(target + i, a);
        Store16<true>(target + i + 16, b);
        Store16<true>(target + i + 32, c);
        Store16<true>(target + i + 48, d);
    }
    return i;
}

// Only whole cache lines are streamed (tuning::kCacheLine says why); the
// bytes of a row before its first line boundary and after its last go
// through the cache.
constexpr size_t kLine = tuning::kCacheLine;

// Bytes before the first line boundary of `target`, or all of `width`.
size_t ToLine(const uint8_t* target, size_t width) {
    const size_t head = (kLine - reinterpret_cast<uintptr_t>(target) % kLine) % kLine;
    return head < width ? head : width;
}

// 3-byte pixels before the first line boundary of `target` that falls
// between two pixels (one of every three does), which go through the cache
// ahead of a streamed run; kLine when none does within the row's first line.
size_t PixelsToLine(const uint8_t* target, size_t pixels) {
    size_t head = 0;
    while (head < pixels && head < kLine &&
           reinterpret_cast<uintptr_t>(target + 3 * head) % kLine != 0)
        ++head;
    return head;
}

// Bytes from `head` up to the last line boundary within `width`.
size_t WholeLines(size_t head, size_t width) { return (width - head) / kLine * kLine; }

// SwizzleSsse3 past the cache: 64 pixels (three whole lines) per step from
// a line boundary of `target`. The same with the AVX2 loop's shuffles was
// slower (a 3000 x 2000 read alone back to back: 2.1-2.5 ms against
// 2.0-2.5), the stores to memory bounding it.
OKU_VECTORS("ssse3") size_t SwizzleStreamSsse3(const uint8_t* source, uint8_t* target,
                                               size_t pixels) {
    const SixteenPixelShuffles m = MakeSixteenPixelShuffles();
    const size_t whole = pixels / 64 * 64;
    for (size_t x = 0; x < whole; x += 16) SwizzleSixteen<true>(m, source + 3 * x, target + 3 * x);
    return whole;
}

#endif  // OKU_X86_VECTORS

}  // namespace

void SwizzleBgrRowPlain(const uint8_t* source, uint8_t* target, size_t pixels) {
    for (size_t j = 0; j < pixels; ++j) {
        target[3 * j] = source[3 * j + 2];
        target[3 * j + 1] = source[3 * j + 1];
        target[3 * j + 2] = source[3 * j];
    }
}

void SwizzleBgrRow(const uint8_t* source, uint8_t* target, size_t pixels) {
    size_t done = 0;
#ifdef OKU_X86_VECTORS
    if (UseAvx2()) done = SwizzleAvx2(source, target, pixels);
    if (UseVectors())
        done += SwizzleSsse3(source + 3 * done, target + 3 * done, pixels - done);
#endif
    SwizzleBgrRowPlain(source + 3 * done, target + 3 * done, pixels - done);
}

void ConvertRow16Plain(const uint8_t* source, uint8_t* target, size_t width, BitChannel red,
                       BitChannel green, BitChannel blue) {
    for (size_t x = 0; x < width; ++x) {
        const uint32_t v = uint32_t{source[2 * x]} | uint32_t{source[2 * x + 1]} << 8;
        target[3 * x] = Channel(v, red);
        target[3 * x + 1] = Channel(v, green);
        target[3 * x + 2] = Channel(v, blue);
    }
}

void ConvertRow16(const uint8_t* source, uint8_t* target, size_t width, BitChannel red,
                  BitChannel green, BitChannel blue) {
    size_t done = 0;
#ifdef OKU_X86_VECTORS
    if (UseAvx2()) done = Convert16Avx2<false>(source, target, width, red, green, blue);
    if (UseVectors())
        done += Convert16Ssse3<false>(source + 2 * done, target + 3 * done, width - done, red,
                                      green, blue);
#endif
    ConvertRow16Plain(source + 2 * done, target + 3 * done, width - done, red, green, blue);
}

void ConvertRow16Streaming(const uint8_t* source, uint8_t* target, size_t width,
                           BitChannel red, BitChannel green, BitChannel blue) {
    size_t done = 0;
#ifdef OKU_X86_VECTORS
    if (UseVectors()) {
        const size_t head = PixelsToLine(target, width);
        if (head < kLine) {
            ConvertRow16(source, target, head, red, green, blue);
            done = head;
            if (UseAvx2())
                done += Convert16Avx2<true>(source + 2 * done, target + 3 * done, width - done,
                                            red, green, blue);
            done += Convert16Ssse3<true>(source + 2 * done, target + 3 * done, width - done, red,
                                         green, blue);
        }
    }
#endif
    ConvertRow16(source + 2 * done, target + 3 * done, width - done, red, green, blue);
}

void ConvertRow32Plain(const uint8_t* source, uint8_t* target, size_t width, BitChannel red,
                       BitChannel green, BitChannel blue) {
    for (size_t x = 0; x < width; ++x) {
        const uint32_t v = uint32_t{source[4 * x]} | uint32_t{source[4 * x + 1]} << 8 |
                           uint32_t{source[4 * x + 2]} << 16 | uint32_t{source[4 * x + 3]} << 24;
        target[3 * x] = Channel(v, red);
        target[3 * x + 1] = Channel(v, green);
        target[3 * x + 2] = Channel(v, blue);
    }
}

void ConvertRow32(const uint8_t* source, uint8_t* target, size_t width, BitChannel red,
                  BitChannel green, BitChannel blue) {
    size_t done = 0;
#ifdef OKU_X86_VECTORS
    // The vector shifts give 0 for counts of 32 and more, where the plain
    // shift would be undefined; channels never ask for such counts.
    int8_t bytes[3];
    if (UseVectors() && WholeByte(red, &bytes[0]) && WholeByte(green, &bytes[1]) &&
        WholeByte(blue, &bytes[2]))
        done = Convert32BytesSsse3(source, target, width, bytes);
    else if (UseVectors() && red.right < 32 && green.right < 32 && blue.right < 32 &&
             red.left < 32 && green.left < 32 && blue.left < 32)
        done = Convert32Ssse3(source, target, width, red, green, blue);
#endif
    ConvertRow32Plain(source + 4 * done, target + 3 * done, width - done, red, green, blue);
}

void ExpandRowPlain(const uint8_t* source, uint8_t* target, size_t width, uint32_t bits,
                    uint32_t scale) {
    const uint32_t perByte = 8u / bits;
    const uint32_t mask = (1u << bits) - 1u;
    for (size_t j = 0; j < width; ++j) {
        const uint32_t shift = 8u - bits * (static_cast<uint32_t>(j % perByte) + 1u);
        target[j] = static_cast<uint8_t>(((uint32_t{source[j / perByte]} >> shift) & mask) * scale);
    }
}

void BuildExpandTable(ExpandTable* table, uint32_t bits, uint32_t scale) {
    table->bits = bits;
    table->scale = scale;
    table->stream = false;
    std::memset(table->bytes, 0, sizeof table->bytes);
    const uint32_t perByte = 8u / bits;
    for (uint32_t b = 0; b < 256; ++b) {
        const uint8_t source = static_cast<uint8_t>(b);
        ExpandRowPlain(&source, table->bytes[b], perByte, bits, scale);
    }
}

namespace {
// Rows of up to this many pixels are expanded byte by byte from the table:
// the vector loops take 32 pixels a step.
constexpr size_t kShortExpand = 32;

// 4-bit pixels [done, width) from the table, `done` even.
void ExpandNibblesFrom(const ExpandTable& table, const uint8_t* source, uint8_t* target,
                       size_t done, size_t width) {
    const size_t whole = width / 2u;
    for (size_t b = done / 2u; b < whole; ++b)
        std::memcpy(target + 2u * b, table.bytes[source[b]], 2);
    if ((width & 1u) != 0) target[width - 1u] = table.bytes[source[whole]][0];
}
}  // namespace

void ExpandRow(const ExpandTable& table, const uint8_t* source, uint8_t* target, size_t width) {
    if (forcePlainRows) {
        ExpandRowPlain(source, target, width, table.bits, table.scale);
        return;
    }
    const uint32_t perByte = 8u / table.bits;
    // The short runs of run-length codes: each byte from the table, without
    // the calls that set up the vector loops (a dithered RLE4 photo is
    // mostly runs of a few pixels).
    if (table.bits == 4 && width <= kShortExpand) {
        ExpandNibblesFrom(table, source, target, 0, width);
        return;
    }
    size_t done = 0;
#ifdef OKU_X86_VECTORS
    if (UseSse2() && table.scale == 1 && (table.bits == 4 || table.bits == 2)) {
        // Streamed, the whole lines of the row: the pixels before them come
        // from the table, when they are whole source bytes, and those after
        // them below.
        size_t head = table.stream ? ToLine(target, width) : 0;
        const size_t lines = table.stream ? WholeLines(head, width) : 0;
        const bool stream = lines != 0 && head % perByte == 0;
        if (!stream) head = 0;
        for (size_t b = 0; b < head / perByte; ++b)
            std::memcpy(target + b * perByte, table.bytes[source[b]], perByte);
        const uint8_t* from = source + head / perByte;
        uint8_t* to = target + head;
        const size_t span = stream ? lines : width;
        if (table.bits == 4) {
            size_t got = 0;
            if (UseAvx2()) got = (stream ? Expand4Avx2<true> : Expand4Avx2<false>)(from, to, span);
            got += (stream ? Expand4Sse2<true> : Expand4Sse2<false>)(from + got / 2, to + got,
                                                                     span - got);
            done = head + got;
        } else
            done = head + (stream ? Expand2Sse2<true> : Expand2Sse2<false>)(from, to, span);
    }
#endif
    if (table.bits == 4 && done % 2u == 0) {
        ExpandNibblesFrom(table, source, target, done, width);
        return;
    }
    const size_t whole = width / perByte;
    for (size_t b = done / perByte; b < whole; ++b)
        std::memcpy(target + b * perByte, table.bytes[source[b]], perByte);
    const size_t tail = whole * perByte;
    ExpandRowPlain(source + whole, target + tail, width - tail, table.bits, table.scale);
}

void CopyRowStreaming(const uint8_t* source, uint8_t* target, size_t bytes) {
    size_t done = 0;
#ifdef OKU_X86_VECTORS
    if (UseSse2()) {
        const size_t head = ToLine(target, bytes);
        std::memcpy(target, source, head);
        done = head + StreamBytes(source + head, target + head, WholeLines(head, bytes));
    }
#endif
    std::memcpy(target + done, source + done, bytes - done);
}

void SwizzleBgrRowStreaming(const uint8_t* source, uint8_t* target, size_t pixels) {
    size_t done = 0;
#ifdef OKU_X86_VECTORS
    if (UseVectors()) {
        const size_t head = PixelsToLine(target, pixels);
        if (head < kLine) {
            SwizzleBgrRow(source, target, head);
            done = head + SwizzleStreamSsse3(source + 3 * head, target + 3 * head, pixels - head);
        }
    }
#endif
    SwizzleBgrRow(source + 3 * done, target + 3 * done, pixels - done);
}

OKU_VECTORS("sse2") void FinishStreaming() {
#ifdef OKU_X86_VECTORS
    _mm_sfence();
#endif
}
