// The credential rule shared by POST /files, POST /download and POST /upload.
#include "sharing/credentials.hpp"

namespace zelk::sharing {

bool check_pairing_or_session(std::string_view value, const credential_stores& stores) {
  if (value.size() == connectivity::session_token_length)
    return stores.sessions.lookup(value) != connectivity::session_kind::unknown;
  return stores.pairing.check(value);
}

}  // namespace zelk::sharing
