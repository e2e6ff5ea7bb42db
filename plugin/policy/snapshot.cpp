// The files as the local snapshot of a shared store: the collections in
// memory written whole to the file store, whichever store is installed.
#include "plugin/policy/lists.h"
#include "plugin/policy/policy.h"

namespace orvane {

namespace pd = policy_detail;

std::string writePolicySnapshot() {
  PolicyStore& files = pd::fileStore();
  std::string first;
  auto note = [&](const EditResult& r) {
    if (!r && first.empty()) first = r.error;
  };
  note(pd::blockedList().writeWhole(files));
  note(pd::expiryList().writeWhole(files));
  note(files.commitAllowlistOnly(pd::settings().on()));
  // The users file is written only once there is something in it.
  if (pd::usersList().active() || pd::fileExists(usersFilePath())) note(pd::usersList().writeWhole(files));
  return first;
}

}  // namespace orvane
