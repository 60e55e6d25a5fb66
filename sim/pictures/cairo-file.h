// A picture file drawn with cairo: a PNG (an image surface written at the end) or an SVG (written
// as it is drawn). Shared by the pictures of a run and the plots of a record.
#ifndef SWARMLINK_SIM_CAIRO_FILE_H
#define SWARMLINK_SIM_CAIRO_FILE_H

#include <cairo.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace swarmlink::sim {

enum class ImageFormat { Png, Svg };

// The format that the file name's extension asks for (".png", ".svg", any case), or nullopt.
std::optional<ImageFormat> imageFormatForPath(const std::filesystem::path &path);

class CairoFile {
 public:
  CairoFile(const std::filesystem::path &path, ImageFormat format, double width, double height);
  ~CairoFile();
  CairoFile(const CairoFile &) = delete;
  CairoFile &operator=(const CairoFile &) = delete;

  // Nothing when the surface could not be made (finish() then tells why).
  cairo_t *context() const { return context_; }
  // Writes the file. False, with the reason in *error, when the drawing or the writing failed; a
  // file that could not be completed is removed.
  bool finish(std::string *error);

 private:
  std::filesystem::path path_;
  ImageFormat format_;
  cairo_surface_t *surface_ = nullptr;
  cairo_t *context_ = nullptr;
};

} // namespace swarmlink::sim

#endif
