#include "platform/MessageBox.h"

#include <cstdio>
#include <utility>

namespace qv {

namespace {

bool WriteToStandardError(TMessageBoxKind Kind, const std::string& Text) {
  std::fprintf(stderr, "%s\n", Text.c_str());
  return Kind == mbError;
}

TMessageBoxService& Service() {
  static TMessageBoxService service;
  return service;
}

}  // namespace

TMessageBoxService SetMessageBoxService(TMessageBoxService NewService) {
  return std::exchange(Service(), std::move(NewService));
}

bool ShowMessageBox(TMessageBoxKind Kind, const std::string& Text) {
  if (Service()) return Service()(Kind, Text);
  return WriteToStandardError(Kind, Text);
}

}  // namespace qv
