/*
 * Gives a drawing a cairo surface that ends up as a PNG or SVG file. The constructor opens the
 * surface and its context, the drawing follows, and finish() must come last. A PNG stays in memory
 * until finish() writes it, whereas an SVG surface is tied to its path from the start. Cairo
 * remembers an error in opening or drawing, so finish() is where it is reported.
 */
#include "cairo-file.h"

#include <cairo-svg.h>

#include <algorithm>
#include <cctype>

namespace swarmlink::sim {

std::optional<ImageFormat> imageFormatForPath(const std::filesystem::path &path) {
  std::string ext = path.extension().string();
  // Lower case makes "plan.PNG" a PNG too. tolower() needs an unsigned char, as a negative value
  // would be undefined.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".png") return ImageFormat::Png;
  if (ext == ".svg") return ImageFormat::Svg;
  return std::nullopt;
}

CairoFile::CairoFile(const std::filesystem::path &path, ImageFormat format, double width, double height)
    : path_(path), format_(format) {
  surface_ =
      format == ImageFormat::Png
          ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height))
          : cairo_svg_surface_create(path.c_str(), width, height);
  // Cairo reports a failed surface by its status, not by a null pointer, so the destructor can
  // destroy it either way.
  if (cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS) context_ = cairo_create(surface_);
}

CairoFile::~CairoFile() {
  if (context_) cairo_destroy(context_);
  cairo_surface_destroy(surface_);
}

bool CairoFile::finish(std::string *error) {
  auto failed = [&](cairo_status_t status) {
    if (error) *error = path_.string() + ": " + cairo_status_to_string(status);
    // Cairo must be done with the path before the file is removed.
    if (context_) cairo_destroy(context_);
    context_ = nullptr;
    cairo_surface_finish(surface_);
    // What cairo began to write; never what it could not open (a directory of that name, say).
    std::error_code ignored;
    // symlink_status() looks at a link itself, not its target, so a symbolic link at that path is
    // left in place.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path_, ignored)))
      std::filesystem::remove(path_, ignored);
    return false;
  };
  // The surface is tested first: without a good one, no context was created to ask.
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return failed(cairo_surface_status(surface_));
  if (cairo_status(context_) != CAIRO_STATUS_SUCCESS) return failed(cairo_status(context_));
  cairo_destroy(context_);
  // Null keeps the destructor from destroying the context a second time.
  context_ = nullptr;
  if (format_ == ImageFormat::Png) {
    const cairo_status_t status = cairo_surface_write_to_png(surface_, path_.c_str());
    if (status != CAIRO_STATUS_SUCCESS) return failed(status);
  } else {
    // The SVG is written as it is drawn; finishing flushes it and reports a write error.
    cairo_surface_finish(surface_);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return failed(cairo_surface_status(surface_));
  }
  return true;
}

} // namespace swarmlink::sim
