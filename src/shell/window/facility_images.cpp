// Images the page makes from encoded bytes or a file: decoded by gdk-pixbuf into RGBA pixels.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "shell/commands.hpp"
#include "shell/window/facility_parts.hpp"

namespace zelk::shell::window {

namespace {

// Borrows the decoded picture and frees only its own converted copy, so each caller still releases
// what it holds.
result<image_data> pixels_of(GdkPixbuf* decoded) {
  // FALSE means that no colour is turned transparent: a picture without alpha becomes opaque, and
  // existing alpha is kept.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);  // a copy with 8-bit RGBA samples
  if (!rgba) return fail("the image could not be converted to RGBA");
  image_data image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // gdk-pixbuf may pad its rows, so the loop steps by stride but copies only the pixel bytes. A
  // picture 3 wide and 2 high takes 12 bytes from each row and ends as 24 bytes without gaps.
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  image.rgba.reserve(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    image.rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::size_t>(y) * stride), row);
  g_object_unref(rgba);
  return image;
}

result<image_data> decode_bytes(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing is part of the check, since data that breaks off early may be reported only then. If
  // the write fails, the close is skipped.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    // A loader has to be closed before its last reference goes; this covers a failure that set no
    // error.
    if (!error) gdk_pixbuf_loader_close(loader, nullptr);
    std::string why = error ? error->message : "unknown image format";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return fail("the bytes are no image this system can read: " + why);
  }
  // The loader owns this picture, so its pixels are copied out before the loader is released.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  auto image = decoded ? pixels_of(decoded) : result<image_data>(fail("the bytes hold no picture"));
  g_object_unref(loader);
  return image;
}

result<image_data> decode_file(const std::string& path) {
  GError* error = nullptr;
  // Unlike the loader's picture, this one belongs to the caller and is released below.
  GdkPixbuf* decoded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!decoded) {
    std::string why = error ? error->message : "unknown image format";
    if (error) g_error_free(error);
    return fail("cannot read an image from " + path + ": " + why);
  }
  auto image = pixels_of(decoded);
  g_object_unref(decoded);
  return image;
}

}  // namespace

result<std::string> decode_image(core_facilities& images, std::string_view key, const command_call& call) {
  // A starting value only; both branches replace it before it is read.
  result<image_data> image = fail("");
  if (key == "plugin:image|from_bytes") {
    // Argument errors go back unchanged, while decoding errors get the command's key in front
    // further down.
    auto bytes = bytes_arg(call, "bytes");
    if (!bytes) return bytes.take_error();
    image = decode_bytes(*bytes);
  } else {
    auto path = read_arg<std::string>(call, "path");
    if (!path) return path.take_error();
    image = decode_file(*path);
  }
  if (!image) return fail("Command " + std::string(key) + ": " + image.error_text());
  return std::to_string(images.add_image(std::move(*image)));
}

}  // namespace zelk::shell::window
