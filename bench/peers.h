// The peer libraries the benchmark compares against, behind plain functions
// so that their headers stay out of the benchmark's own translation unit.
// Every decode loads the whole image and releases it again; every encode
// writes a prepared image to a file.
#pragma once

#include <cstdint>

namespace peers {

// A peer the build has; the others' functions fail (Windows builds only stb).
enum class Peer { FreeImage, Sdl, Stb, OpenCv };
bool Has(Peer peer);

// Sets the libraries up once; OpenCV runs on the calling thread only, as
// every other contender does when it decodes.
void Start();

bool FreeImageDecode(const char* path);
bool SdlDecode(const char* path);
bool StbDecode(const char* path);
// OpenCV's own reading of the file as it is stored (no conversion asked).
bool OpenCvDecode(const char* path);

// Prepared images for the encoders, loaded once from a BMP file; null when
// the library cannot hold that kind. Released with the matching Release.
void* FreeImagePrepare(const char* path);
void* SdlPrepare(const char* path);
// OpenCV writes 24-bit files and 8-bit grey ones: `grey` loads the file as
// one channel, whose writing is the 8-bit file.
void* OpenCvPrepare(const char* path, bool grey);
void FreeImageRelease(void* image);
void SdlRelease(void* image);
void OpenCvRelease(void* image);

bool FreeImageEncode(void* image, const char* path);
bool SdlEncode(void* image, const char* path);
bool OpenCvEncode(void* image, const char* path);
// stb writes 24-bit files only, from red, green, blue rows, top row first.
bool StbEncodeRgb(const uint8_t* rgb, int width, int height, const char* path);

}  // namespace peers
