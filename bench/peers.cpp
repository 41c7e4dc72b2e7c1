#include "peers.h"

#include <FreeImage.h>
#include <SDL.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_ONLY_BMP
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace peers {

namespace {

void Silent(FREE_IMAGE_FORMAT, const char*) {}

}  // namespace

void Start() {
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(Silent);
    cv::setNumThreads(1);
}

bool FreeImageDecode(const char* path) {
    FIBITMAP* image = FreeImage_Load(FIF_BMP, path, BMP_DEFAULT);
    if (image == nullptr) return false;
    const bool ok = FreeImage_GetBits(image) != nullptr;
    FreeImage_Unload(image);
    return ok;
}

bool SdlDecode(const char* path) {
    SDL_Surface* surface = SDL_LoadBMP(path);
    if (surface == nullptr) return false;
    const bool ok = surface->pixels != nullptr;
    SDL_FreeSurface(surface);
    return ok;
}

bool StbDecode(const char* path) {
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load(path, &width, &height, &channels, 0);
    if (pixels == nullptr) return false;
    stbi_image_free(pixels);
    return true;
}

// OpenCV reports some failures by throwing; they count as a failed call.
bool OpenCvDecode(const char* path) {
    try {
        const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
        return !image.empty();
    } catch (const cv::Exception&) {
        return false;
    }
}

void* FreeImagePrepare(const char* path) { return FreeImage_Load(FIF_BMP, path, BMP_DEFAULT); }

void* SdlPrepare(const char* path) { return SDL_LoadBMP(path); }

void* OpenCvPrepare(const char* path, bool grey) {
    try {
        cv::Mat loaded = cv::imread(path, grey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
        if (loaded.empty()) return nullptr;
        return new cv::Mat(loaded);
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

void OpenCvRelease(void* image) { delete static_cast<cv::Mat*>(image); }

void FreeImageRelease(void* image) {
    if (image != nullptr) FreeImage_Unload(static_cast<FIBITMAP*>(image));
}

void SdlRelease(void* image) {
    if (image != nullptr) SDL_FreeSurface(static_cast<SDL_Surface*>(image));
}

bool FreeImageEncode(void* image, const char* path) {
    return image != nullptr &&
           FreeImage_Save(FIF_BMP, static_cast<FIBITMAP*>(image), path, BMP_DEFAULT) == TRUE;
}

bool SdlEncode(void* image, const char* path) {
    return image != nullptr && SDL_SaveBMP(static_cast<SDL_Surface*>(image), path) == 0;
}

bool OpenCvEncode(void* image, const char* path) {
    if (image == nullptr) return false;
    try {
        return cv::imwrite(path, *static_cast<const cv::Mat*>(image));
    } catch (const cv::Exception&) {
        return false;
    }
}

bool StbEncodeRgb(const uint8_t* rgb, int width, int height, const char* path) {
    return stbi_write_bmp(path, width, height, 3, rgb) != 0;
}

}  // namespace peers
