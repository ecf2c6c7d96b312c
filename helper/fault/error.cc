/*
 * Builds wrapped errors and searches them. The type and identity tests share one traversal,
 * `Walk`, so its visiting rules decide what they can find.
 */
#include "helper/fault/error.h"

namespace fault {

Error Wrapf(std::string_view format, const Error& inner) {
  static constexpr std::string_view kPlaceholder = "{{err}}";
  const std::string inner_text = inner.Text();
  std::string text;
  size_t from = 0;
  // Only `format` is searched, so a "{{err}}" within the inner text stays as it is: "a {{err}} b
  // {{err}}" around "x" gives "a x b x".
  for (size_t at; (at = format.find(kPlaceholder, from)) != std::string_view::npos;) {
    text.append(format.substr(from, at - from)).append(inner_text);
    from = at + kPlaceholder.size();
  }
  text.append(format.substr(from));
  return Make<WrappedError>(New(std::move(text)), inner);
}

void Walk(const Error& err, const std::function<void(const Error&)>& visit) {
  if (!err) return;
  // Tested before `WrappedErrors`, which this kind also answers; the wrapper itself is passed over
  // and only its parts are visited.
  if (const auto* wrapped = As<WrappedError>(err)) {
    visit(wrapped->Outer());
    Walk(wrapped->Inner(), visit);
    return;
  }
  if (auto inner = err.value()->WrappedErrors()) {
    visit(err);
    for (const Error& e : *inner) Walk(e, visit);
    return;
  }
  visit(err);
}

std::vector<Error> GetAllType(const Error& err, const Error& example) {
  std::vector<Error> found;
  if (!example) return found;
  const std::type_info& want = typeid(*example.value());
  Walk(err, [&](const Error& e) {
    if (typeid(*e.value()) == want) found.push_back(e);
  });
  return found;
}

bool ContainsType(const Error& err, const Error& example) {
  return !GetAllType(err, example).empty();
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  // Needed for a `WrappedError` handle, which the walk does not pass to the visitor.
  if (err == target) return true;
  bool found = false;
  Walk(err, [&](const Error& e) { found = found || e == target; });
  return found;
}

}  // namespace fault
