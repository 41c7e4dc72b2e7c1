#include "peers.h"

#ifdef OKU_PEER_FREEIMAGE
#include <FreeImage.h>
#endif
#ifdef OKU_PEER_SDL2
#include <SDL.h>
#endif
#ifdef OKU_PEER_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#endif

#include <cstdlib>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_ONLY_BMP
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace peers {

bool Has(Peer peer) {
    switch (peer) {
#ifdef OKU_PEER_FREEIMAGE
        case Peer::FreeImage: return true;
#endif
#ifdef OKU_PEER_SDL2
        case Peer::Sdl: return true;
#endif
#ifdef OKU_PEER_OPENCV
        case Peer::OpenCv: return true;
#endif
        case Peer::Stb: return true;
        default: return false;
    }
}

#ifdef OKU_PEER_FREEIMAGE
namespace {

void Silent(FREE_IMAGE_FORMAT, const char*) {}

}  // namespace
#endif

void Start() {
#ifdef OKU_PEER_FREEIMAGE
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(Silent);
#endif
#ifdef OKU_PEER_OPENCV
    cv::setNumThreads(1);
#endif
}

#ifdef OKU_PEER_FREEIMAGE
bool FreeImageDecode(const char* path) {
    FIBITMAP* image = FreeImage_Load(FIF_BMP, path, BMP_DEFAULT);
    if (image == nullptr) return false;
    const bool ok = FreeImage_GetBits(image) != nullptr;
    FreeImage_Unload(image);
    return ok;
}

void* FreeImagePrepare(const char* path) { return FreeImage_Load(FIF_BMP, path, BMP_DEFAULT); }

void FreeImageRelease(void* image) {
    if (image != nullptr) FreeImage_Unload(static_cast<FIBITMAP*>(image));
}

bool FreeImageEncode(void* image, const char* path) {
    return image != nullptr &&
           FreeImage_Save(FIF_BMP, static_cast<FIBITMAP*>(image), path, BMP_DEFAULT) == TRUE;
}
#else
bool FreeImageDecode(const char*) { return false; }
void* FreeImagePrepare(const char*) { return nullptr; }
void FreeImageRelease(void*) {}
bool FreeImageEncode(void*, const char*) { return false; }
#endif

#ifdef OKU_PEER_SDL2
bool SdlDecode(const char* path) {
    SDL_Surface* surface = SDL_LoadBMP(path);
    if (surface == nullptr) return false;
    const bool ok = surface->pixels != nullptr;
    SDL_FreeSurface(surface);
    return ok;
}

void* SdlPrepare(const char* path) { return SDL_LoadBMP(path); }

void SdlRelease(void* image) {
    if (image != nullptr) SDL_FreeSurface(static_cast<SDL_Surface*>(image));
}

bool SdlEncode(void* image, const char* path) {
    return image != nullptr && SDL_SaveBMP(static_cast<SDL_Surface*>(image), path) == 0;
}
#else
bool SdlDecode(const char*) { return false; }
void* SdlPrepare(const char*) { return nullptr; }
void SdlRelease(void*) {}
bool SdlEncode(void*, const char*) { return false; }
#endif

bool StbDecode(const char* path) {
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load(path, &width, &height, &channels, 0);
    if (pixels == nullptr) return false;
    stbi_image_free(pixels);
    return true;
}

bool StbEncodeRgb(const uint8_t* rgb, int width, int height, const char* path) {
    return stbi_write_bmp(path, width, height, 3, rgb) != 0;
}

#ifdef OKU_PEER_OPENCV
// OpenCV reports some failures by throwing; they count as a failed call.
bool OpenCvDecode(const char* path) {
    try {
        const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
        return !image.empty();
    } catch (const cv::Exception&) {
        return false;
    }
}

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

bool OpenCvEncode(void* image, const char* path) {
    if (image == nullptr) return false;
    try {
        return cv::imwrite(path, *static_cast<const cv::Mat*>(image));
    } catch (const cv::Exception&) {
        return false;
    }
}
#else
bool OpenCvDecode(const char*) { return false; }
void* OpenCvPrepare(const char*, bool) { return nullptr; }
void OpenCvRelease(void*) {}
bool OpenCvEncode(void*, const char*) { return false; }
#endif

}  // namespace peers
