// Hands files and links to the desktop: reveal in the file manager, open with the default handler.
#pragma once

#include <memory>
#include <string>

namespace ob {

// Blocking calls; a failure throws std::runtime_error with the desktop's text.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual void reveal(const std::string& path) = 0;
  virtual void open_url(const std::string& url) = 0;
};

std::shared_ptr<Opener> make_desktop_opener();

}  // namespace ob
