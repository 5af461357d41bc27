// Test support: the links another local user who can write in the receive folder plants around a staged
// download or upload, and a snapshot of a folder's files to show that nothing outside changed.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::test_support {

struct planted_link {
  const char* label;
  std::function<void()> before;  // ahead of the request
  std::function<void()> during;  // once the staging file is being written
};

// The plants around the staging folder `folder`/.partial, leading to `outside`; `staged_name` answers the
// staging file's name once it exists.
inline std::vector<planted_link> staging_link_plants(std::filesystem::path folder, std::filesystem::path outside,
                                                     std::function<std::string()> staged_name) {
  namespace fs = std::filesystem;
  return {
      {"staging folder planted as a link",
       [=] {
         fs::create_directories(folder);
         fs::create_symlink(outside, folder / ".partial");
       },
       nullptr},
      {"staging file swapped for a link to a file elsewhere", nullptr,
       [=] {
         auto name = staged_name();
         if (name.empty()) throw std::runtime_error("no staging file to swap");
         fs::remove(folder / ".partial" / name);
         fs::create_symlink(outside / "victim", folder / ".partial" / name);
       }},
      {"staging folder swapped for a link to a folder holding the staging name", nullptr,
       [=] {
         auto name = staged_name();
         if (name.empty()) throw std::runtime_error("no staging file to swap");
         std::ofstream(outside / name) << "planted";
         fs::rename(folder / ".partial", folder / ".partial-moved");
         fs::create_symlink(outside, folder / ".partial");
       }},
  };
}

// Each file directly in the folder with its content.
inline std::map<std::filesystem::path, std::string> files_in(const std::filesystem::path& folder) {
  std::map<std::filesystem::path, std::string> out;
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace zelk::test_support
