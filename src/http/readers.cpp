// Content-type tests of the body readers.
#include "http/readers.hpp"

#include "runtime/ascii.hpp"

namespace zelk::http {

namespace {
std::string lower_trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return ascii_lower(v);
}
}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string mime = lower_trimmed(value->substr(0, value->find(';')));
  constexpr std::string_view app = "application/";
  if (mime.rfind(app, 0) != 0) return false;
  std::string_view sub = std::string_view(mime).substr(app.size());
  return sub == "json" || (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json");
}

bool is_form_content_type(std::optional<std::string_view> value) {
  return value && value->rfind("application/x-www-form-urlencoded", 0) == 0;
}

}  // namespace zelk::http
