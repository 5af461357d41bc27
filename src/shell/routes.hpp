// The route table of the HTTPS service: every subsystem's handlers mounted with their body limits.
#pragma once

#include <memory>

#include "http/server.hpp"
#include "shell/services.hpp"

namespace zelk::shell {

inline constexpr std::uint64_t router_body_limit = 101'000'000'000ULL;
inline constexpr std::uint64_t pake_body_limit = 4096;
inline constexpr std::uint64_t offer_body_limit = 8192;
inline constexpr std::uint64_t manifest_body_limit = 8 * 1024 * 1024;
// Forms read whole (pairing, disconnect, cancels) are tiny; without a limit of their own anyone on the
// network could make the server buffer up to the router-wide limit without any credential.
inline constexpr std::uint64_t small_form_body_limit = 8192;

// The handlers refer to the stores of `s`, which must outlive the router.
std::shared_ptr<const http::router> build_router(services& s);

}  // namespace zelk::shell
