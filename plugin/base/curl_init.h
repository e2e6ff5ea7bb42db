// libcurl's global set-up, done once for the whole process before the first
// handle of any thread (the kill's dashboard calls and the etcd client both
// make handles, from their own threads).
#pragma once

namespace orvane {

void initCurlOnce();

}  // namespace orvane
