// What the service asks of the platform about its users: the list of user ids and whether one
// user is an administrator. `KstApi` answers over gRPC; tests of other modules use a fake.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace semsearch::gateway {

class UserDirectory {
 public:
  virtual ~UserDirectory() = default;

  // All user ids, in the order the platform lists them. A failed call is an error.
  virtual Result<std::vector<std::string>> GetUids() const = 0;

  // True only when the platform answers that the user has the administrator role. A failed call
  // counts as "not an administrator" (and is logged by the implementation).
  virtual bool IsAdmin(const std::string& uid) const = 0;
};

}  // namespace semsearch::gateway
