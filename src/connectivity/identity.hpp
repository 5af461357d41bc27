// This desktop's TLS identity for the run: a self-signed ECDSA P-256 certificate made on first use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zelk::connectivity {

// Fixed texts of every certificate: trust rests only on the fingerprint, never on these names.
inline constexpr std::string_view identity_common_name = "zelk self signed cert";
inline constexpr std::string_view identity_host_name = "zelk-transfer.local";

struct desktop_identity {
  std::string cert_der;     // X.509 v3 certificate, DER
  std::string key_der;      // PKCS#8 v1 private key with its public point, DER
  std::string fingerprint;  // 64 lower-case hex digits of SHA-256 over cert_der
};

// Answers the run's identity, making it on the first call; the reference stays valid for the whole
// run and never changes. Concurrent first callers may each generate a key pair, but all of them
// answer the one identity stored first. A failure stores nothing, so the next call tries again.
result<std::reference_wrapper<const desktop_identity>> load_desktop_identity();

// How the stores reach the identity: load_desktop_identity in the program, a fixed one in tests.
using identity_source = std::function<result<std::reference_wrapper<const desktop_identity>>()>;

// Makes a fresh identity without storing it; load_desktop_identity() uses it on first need.
result<desktop_identity> generate_desktop_identity();

}  // namespace zelk::connectivity
