// The route table of the HTTPS service: every subsystem's handlers mounted with their body limits.
#pragma once

#include <memory>

#include "http/server.hpp"
#include "shell/services.hpp"

namespace zelk::shell {

// What any body may hold, a streamed upload of the largest file included.
inline constexpr std::uint64_t router_body_limit = 101'000'000'000ULL;

// The handlers refer to the stores of `s`, which must outlive the router.
std::shared_ptr<const http::router> build_router(services& s);

}  // namespace zelk::shell
