// Running the real pcdtool binary and reading the pictures it writes.
#ifndef PCDTOOL_TEST_TOOLRUN_H
#define PCDTOOL_TEST_TOOLRUN_H

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace tooltest {

// A code of -1 means the shell did not exit normally, for example because a signal ended it.
struct ToolRun {
    int code = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell command line, its output kept in files of dir meanwhile.
inline ToolRun run(const std::string &dir, const std::string &command) {
    // The redirections bind to the last command of a sequence, so output of earlier commands is
    // not captured. The folder goes in unquoted and must hold no spaces or shell characters.
    std::string cmd = command + " >" + dir + "/.out 2>" + dir + "/.err";
    int status = std::system(cmd.c_str());
    ToolRun r;
    // system() returns a wait status, not the exit code: on Linux, exit 3 arrives as 768 and is
    // unpacked to 3 here.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(dir + "/.out");
    r.err = slurp(dir + "/.err");
    // Removed so that a later listDir of the same folder does not report them.
    std::remove((dir + "/.out").c_str());
    std::remove((dir + "/.err").c_str());
    return r;
}

// Runs the tool through the shell, after the shell commands in `before`
// (limits, traps) when given.
inline ToolRun pcdtool(const std::string &dir, const std::string &args, const std::string &before = "") {
    // Nothing is put between the two parts, so `before` must end with its own separator, such as
    // "; ".
    return run(dir, before + std::string(PCDTOOL_PATH) + " " + args);
}

inline bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Names in a folder, the hidden temporary files included.
inline std::vector<std::string> listDir(const std::string &dir) {
    // Stays empty when the folder cannot be opened; otherwise names come in readdir order,
    // unsorted.
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Rows are packed without padding, so sample c of pixel (x, y) is at (y * width + x) * channels +
// c. A width of 0 tells that the file could not be opened.
struct Picture {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
};

inline Picture readPng(const std::string &path) {
    Picture p;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return p;
    p.channels = (img.format & PNG_FORMAT_FLAG_COLOR) ? 3 : 1;
    // Must be set before PNG_IMAGE_SIZE, which depends on it; libpng then converts palette, alpha
    // or 16-bit input to plain 8-bit samples.
    img.format = p.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    p.width = int(img.width);
    p.height = int(img.height);
    p.pixels.resize(PNG_IMAGE_SIZE(img));
    // A failed decode leaves the dimensions set but the pixels empty.
    if (!png_image_finish_read(&img, nullptr, p.pixels.data(), 0, nullptr)) p.pixels.clear();
    return p;
}

inline Picture readTiff(const std::string &path) {
    Picture p;
    // This setting holds for the whole process, not just this file.
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) return p;
    uint32_t w = 0, h = 0;
    uint16_t spp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    p.width = int(w);
    p.height = int(h);
    p.channels = spp;
    // Counts one byte per sample: 4x2 with 3 channels takes 24 bytes, and row 1 starts at 12.
    // Widening first keeps the product out of 32-bit arithmetic.
    p.pixels.resize(size_t(w) * h * spp);
    for (uint32_t r = 0; r < h; ++r) TIFFReadScanline(t, p.pixels.data() + size_t(r) * w * spp, r, 0);
    TIFFClose(t);
    return p;
}

inline Picture readJpeg(const std::string &path) {
    Picture p;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return p;
    jpeg_decompress_struct c{};
    jpeg_error_mgr e{};
    // Set before jpeg_create_decompress, which may already report errors. The standard handler
    // exits the process on a fatal error.
    c.err = jpeg_std_error(&e);
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    jpeg_start_decompress(&c);
    // The output fields are valid only after jpeg_start_decompress.
    p.width = int(c.output_width);
    p.height = int(c.output_height);
    p.channels = c.output_components;
    p.pixels.resize(size_t(p.width) * p.height * p.channels);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = p.pixels.data() + size_t(c.output_scanline) * p.width * p.channels;
        // Advances output_scanline, which both ends the loop and places the next row.
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    std::fclose(f);
    return p;
}

}  // namespace tooltest

#endif
