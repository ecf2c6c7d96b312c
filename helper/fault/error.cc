/*
 * Builds error chains and searches them. Wrapf joins a formatted plain error to its cause, and
 * Walk takes such a chain apart depth first. The searches by type and by identity run on Walk, so
 * changing what it visits changes their results.
 */
#include "helper/fault/error.h"

#include <cstdio>
#include <cstdlib>

#include "helper/strutil/strutil.h"

namespace fault {

std::optional<std::vector<Error>> ErrorValue::WrappedErrors() const { return std::nullopt; }

const Error& ErrEmptyResult() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const Error* const kErr =
      new Error(New("internal error: result built from an empty error"));
  return *kErr;
}

namespace internal {

void DieNoValue(const Error& error) {
  std::string text = error.Text();
  std::fprintf(stderr, "fault: Result has no value: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

Error Wrapf(std::string_view format, const Error& inner) {
  std::string text = strutil::FillPlaceholders(format, {{"err", inner.Text()}});
  return Make<WrappedError>(New(std::move(text)), inner);
}

void Walk(const Error& err, const std::function<void(const Error&)>& visit) {
  if (!err) return;
  // Must precede the general case: WrappedErrors() here also returns outer and inner, so the
  // wrapper itself would be visited too.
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
  const ErrorValue& example_value = *example.value();
  const std::type_info& want = typeid(example_value);
  Walk(err, [&](const Error& e) {
    const ErrorValue& value = *e.value();
    if (typeid(value) == want) found.push_back(e);
  });
  return found;
}

bool ContainsType(const Error& err, const Error& example) {
  return !GetAllType(err, example).empty();
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  // Needed besides the walk, which passes a wrapper's Outer and Inner to the visitor but not the
  // wrapper handle itself.
  if (err == target) return true;
  bool found = false;
  Walk(err, [&](const Error& e) { found = found || e == target; });
  return found;
}

}  // namespace fault
