// The command dispatcher: the page reaches native code only through these twenty named commands.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "runtime/result.hpp"

namespace zelk::shell {

class services;

struct command_call {
  std::string name;
  // The call's arguments; a call that carried a raw byte body instead of JSON has none.
  std::optional<json::value> args;
  bool bytes_payload = false;
};

// Answered exactly once per handled call: a JSON text on success, the error text otherwise.
using command_reply = std::function<void(result<std::string>)>;

// True for every name of the table (the reply then comes, now or from a task); false for any other name,
// in which case nothing has run and the caller answers "Command {} not found". The commands run against
// `context`, which must outlive every task command started.
bool invoke_handler(services& context, command_call call, command_reply reply);

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

}  // namespace zelk::shell
