// Root of the networking layer's exception tree.
#pragma once

#include <string>

#include "SysUtils.h"

class EIdException : public Exception {
 public:
  using Exception::Exception;
};

// Exceptions that report an expected condition rather than a fault.
class EIdSilentException : public EIdException {
 public:
  using EIdException::EIdException;
};

// The peer closed the connection in an orderly way.
class EIdConnClosedGracefully : public EIdSilentException {
 public:
  using EIdSilentException::EIdSilentException;
};
