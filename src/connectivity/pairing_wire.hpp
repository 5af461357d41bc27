// The pairing exchange's wire records, shared by the routes and the client so both sides speak one format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zelk::connectivity {

// Route paths, formed against a peer's base address; POST /pair is the browser-style pairing.
inline constexpr std::string_view pair_path = "/pair";
inline constexpr std::string_view pake_start_path = "/pake/start";
inline constexpr std::string_view pake_finish_path = "/pake/finish";
inline constexpr std::string_view pake_session_path = "/pake/session";
inline constexpr std::string_view disconnect_path = "/disconnect";
// What a handshake message body may hold.
inline constexpr std::uint64_t pake_body_limit = 4096;

struct session_response {
  std::string token;
  static constexpr std::string_view record_name = "SessionResponse";
  static constexpr auto fields = std::make_tuple(json::field("token", &session_response::token));
};

struct start_request {
  std::vector<std::uint8_t> client_message;
  static constexpr std::string_view record_name = "StartRequest";
  static constexpr auto fields = std::make_tuple(json::field("client_message", &start_request::client_message));
};

struct start_response {
  std::string handshake_id;
  std::vector<std::uint8_t> server_message;
  std::string fingerprint;
  static constexpr std::string_view record_name = "StartResponse";
  static constexpr auto fields = std::make_tuple(json::field("handshake_id", &start_response::handshake_id),
                                                 json::field("server_message", &start_response::server_message),
                                                 json::field("fingerprint", &start_response::fingerprint));
};

struct finish_request {
  std::string handshake_id;
  std::vector<std::uint8_t> client_proof;
  static constexpr std::string_view record_name = "FinishRequest";
  static constexpr auto fields = std::make_tuple(json::field("handshake_id", &finish_request::handshake_id),
                                                 json::field("client_proof", &finish_request::client_proof));
};

struct finish_response {
  std::vector<std::uint8_t> server_proof;
  static constexpr std::string_view record_name = "FinishResponse";
  static constexpr auto fields = std::make_tuple(json::field("server_proof", &finish_response::server_proof));
};

struct session_request {
  std::string handshake_id;
  std::vector<std::uint8_t> session_proof;
  static constexpr std::string_view record_name = "SessionRequest";
  static constexpr auto fields = std::make_tuple(json::field("handshake_id", &session_request::handshake_id),
                                                 json::field("session_proof", &session_request::session_proof));
};

}  // namespace zelk::connectivity
