// What the program asks of the operating system: local networks, the computer's name, the Downloads folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zelk::platform {

// One private IPv4 address of a local interface; an interface with several yields several entries.
struct network_adapter {
  std::string name;  // interface name
  std::string ip;    // dotted decimal
};

// 10/8, 172.16/12 and 192.168/16; loopback, link-local and every public address are not private.
bool is_private_ipv4(std::uint32_t host_order_addr);

// Every private IPv4 unicast address of every interface, in the order the system lists them.
result<std::vector<network_adapter>> list_private_ipv4_adapters();

// The local address of the route towards a documentation address; no datagram is sent.
result<std::string> detect_local_ip();

// The host name, or nothing when the system cannot tell it.
std::optional<std::string> computer_name();

// The user's download folder (XDG user dirs, else $HOME/Downloads); empty when there is no home folder.
std::filesystem::path downloads_dir();

// Every received file, whoever sent it, lands in this folder inside the downloads folder, and is staged
// under the staging folder (of the receive folder or of a batch's folder) until it is whole.
inline constexpr std::string_view receive_folder_name = "ZELK Transfer";
inline constexpr std::string_view partial_folder_name = ".partial";
inline constexpr std::string_view partial_file_suffix = ".part";
inline constexpr std::string_view downloads_unavailable_text = "Downloads folder unavailable";

// {downloads}/"ZELK Transfer", where an empty downloads is the user's Downloads folder; "Downloads folder
// unavailable" when there is none.
result<std::filesystem::path> receive_base_folder(const std::filesystem::path& downloads);

// $HOME, else the password database's home folder; empty when neither tells one.
std::filesystem::path home_dir();
// An absolute $XDG_CONFIG_HOME, else {home}/.config; empty without a home folder.
std::filesystem::path config_dir(const std::filesystem::path& home);
// One XDG user folder by its user-dirs.dirs key ("XDG_MUSIC_DIR"), else {home}/{fallback_name}; empty
// when there is no home folder.
std::filesystem::path user_dir(std::string_view key, std::string_view fallback_name);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zelk::platform
