// Public header. The root of every object that can be the Sender of an event.
#pragma once

namespace qv {

class TObject {
 public:
  virtual ~TObject() = default;
};

}  // namespace qv
