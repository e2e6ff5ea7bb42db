// Moving a policy in and out of etcd: `import` copies the local files into an
// empty prefix (or, with --replace, over the policy keys it holds: the new
// keys are written first and the keys left over removed after, so a running
// fleet never sees the policy missing) in transactions of the size etcd
// accepts; `export` writes the files from etcd, keeping the files it replaces
// as .bak. Neither takes a source it could not read whole, or an empty one,
// unless told --allow-empty. Both print what they did and answer the exit
// status.
#include "plugin/store/detail.h"
#include "plugin/store/store.h"

#include "plugin/base/files.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"

#include <boost/json/parse.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

namespace orvane {

namespace sd = store_detail;

namespace {

constexpr int kImportThreads = 8;

// "DD-MM-YYYY" of an entry's date.
std::string dateOf(const policy_detail::ExpiryValue& v) {
  const auto d = v.date();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", d.day, d.month, d.year);
  return buf;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "orvane-plugin: %s\n", message.c_str());
  return 1;
}

// Policy keys (blocked, expiry, settings) under the prefix: their count, or -1.
std::int64_t policyKeyCount(sd::EtcdClient& c, const std::string& prefix, std::string& error) {
  std::int64_t total = 0;
  for (std::string_view dir : {sd::kBlockedDir, sd::kExpiryDir, sd::kSettingsKey}) {
    const std::string from = prefix + std::string(dir);
    const std::string end = dir == sd::kSettingsKey ? from + std::string(1, '\0') : sd::prefixEnd(from);
    sd::EtcdReply r = c.call("/v3/kv/range",
                             "{\"key\":\"" + sd::base64Encode(from) + "\",\"range_end\":\"" + sd::base64Encode(end) +
                                 "\",\"count_only\":true}",
                             sd::kCallTimeout);
    if (!r.ok) {
      error = r.error;
      return -1;
    }
    total += sd::intField(r.body, "count");
  }
  return total;
}

bool runOps(sd::EtcdClient& c, std::vector<std::string>& ops, std::string& error) {
  if (ops.empty()) return true;
  sd::EtcdReply r = c.call("/v3/kv/txn", sd::txnBody({}, ops), sd::kCallTimeout);
  ops.clear();
  if (!r.ok) {
    error = r.error;
    return false;
  }
  bool succeeded = false;
  if (!sd::txnOutcome(r.body, succeeded, error)) return false;
  if (!succeeded) error = "etcd did not commit a transaction";
  return succeeded;
}

// Runs the operations in transactions of etcd's size from several threads at
// once: etcd commits concurrent proposals together, so a large policy is
// copied many times faster.
bool runInBatches(sd::EtcdClient& c, std::vector<std::string> ops, std::string& err) {
  std::vector<std::vector<std::string>> batches;
  for (auto& op : ops) {
    if (batches.empty() || batches.back().size() >= sd::kTxnOps) batches.emplace_back();
    batches.back().push_back(std::move(op));
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  std::mutex errMu;
  auto worker = [&] {
    for (std::size_t i; ok && (i = next++) < batches.size();) {
      std::string e;
      if (!runOps(c, batches[i], e)) {
        std::lock_guard lock(errMu);
        if (ok.exchange(false)) err = e;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kImportThreads; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return ok;
}

// A source file of an import: absent, or a regular file of UTF-8 text (no NUL
// bytes) which, in the JSON form, is one whole document. What the policy's
// own load would salvage from a damaged file is not a policy to put in force
// on a fleet. False with the reason; `present` tells whether the file exists.
bool sourceWhole(const std::string& path, bool& present, std::string& error) {
  files::ReadOptions opt;
  opt.text = true;
  files::ReadResult r = files::readWholeFile(path, opt);
  present = !r.missing;
  if (r.missing) return true;
  if (!r.ok) {
    error = r.error.empty() ? "cannot read " + path : r.error;
    return false;
  }
  const std::string_view text = files::skipBom(r.data);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    error = path + " is empty";
    return false;
  }
  if (text[first] == '{' || text[first] == '[') {
    boost::system::error_code ec;
    boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
    if (ec) {
      error = path + " is not one whole JSON document (" + ec.message() + "; cut short?)";
      return false;
    }
  }
  return true;
}

// The policy keys (block list and expiry list) under the prefix.
bool policyKeys(sd::EtcdClient& c, const std::string& prefix, std::set<std::string>& keys, std::string& error) {
  for (std::string_view dir : {sd::kBlockedDir, sd::kExpiryDir}) {
    const std::string from = prefix + std::string(dir);
    std::int64_t rev = 0;
    sd::EtcdReply r = sd::readPrefix(c, from, sd::kPageSize, sd::kCallTimeout, 0, rev, [&](std::vector<sd::KeyValue>& page) {
      for (auto& kv : page) keys.insert(std::move(kv.key));
    });
    if (!r.ok) {
      error = r.error;
      return false;
    }
  }
  return true;
}

int importFiles(const StoreSettings& s, bool replace, bool allowEmpty) {
  loadPolicyAtStart();
  const std::string sources[] = {blockedPath(), expiryFilePath(), pluginSettingsPath()};
  bool anyList = false;
  for (int i = 0; i < 3; ++i) {
    bool present = false;
    std::string why;
    if (!sourceWhole(sources[i], present, why)) return fail("import: " + why + "; nothing imported");
    if (i < 2) anyList = anyList || present;
  }
  if (!anyList && !allowEmpty) {
    return fail("import: no policy file at " + sources[0] + " or " + sources[1] +
                "; nothing imported (--allow-empty imports an empty policy)");
  }
  sd::PolicyImage img = sd::currentPolicy();
  if (img.blockedCount() + img.expiryCount() == 0 && !allowEmpty) {
    return fail("import: the files hold no blocked names and no expiry entries; nothing imported "
                "(--allow-empty imports an empty policy)");
  }
  sd::EtcdClient c({s.endpoints, s.user, s.password, s.cacert, s.cert, s.key});
  std::string err;
  const std::int64_t existing = policyKeyCount(c, s.prefix, err);
  if (existing < 0) return fail("import: etcd: " + err);
  if (existing > 0 && !replace) {
    return fail("import: " + s.prefix + " already holds " + std::to_string(existing) +
                " policy keys; nothing imported (--replace overwrites them)");
  }
  // The keys there now: those the new policy does not hold go after it is in.
  std::set<std::string> old;
  if (existing > 0 && !policyKeys(c, s.prefix, old, err)) return fail("import: reading the old policy: " + err);
  std::vector<std::string> puts;
  puts.reserve(img.blocked.size() + img.expiry.size() + 1);
  for (std::size_t i = 0; i < img.blocked.size(); ++i) {
    const std::string k = s.prefix + std::string(sd::kBlockedDir) + std::string(img.blocked.name(i));
    old.erase(k);
    puts.push_back(sd::putOp(k, ""));
  }
  for (std::size_t i = 0; i < img.expiry.size(); ++i) {
    const std::string k = s.prefix + std::string(sd::kExpiryDir) + std::string(img.expiry.name(i));
    old.erase(k);
    puts.push_back(sd::putOp(k, dateOf(img.expiry.values[i])));
  }
  puts.push_back(sd::putOp(s.prefix + std::string(sd::kSettingsKey), img.allowlistOnly ? "true" : "false"));
  if (!runInBatches(c, std::move(puts), err)) {
    return fail("import: etcd: " + err + " (the import is incomplete: the old policy keys were kept; run it again" +
                (replace ? ")" : " with --replace)"));
  }
  std::vector<std::string> deletes;
  for (const std::string& k : old) deletes.push_back(sd::deleteOp(k));
  const std::size_t removed = deletes.size();
  if (!runInBatches(c, std::move(deletes), err)) {
    return fail("import: etcd: " + err + " (the new policy is in; some old keys are left; run it again with --replace)");
  }
  std::printf("imported %zu blocked names (from %s), %zu expiry entries (from %s) and allowlist-only %s (from %s) into %s\n",
              img.blockedCount(), blockedPath().c_str(), img.expiryCount(), expiryFilePath().c_str(),
              img.allowlistOnly ? "on" : "off", pluginSettingsPath().c_str(), s.prefix.c_str());
  if (replace && existing > 0) {
    std::printf("removed %zu policy keys of the old policy that the new one does not hold\n", removed);
  }
  return 0;
}

int exportFiles(const StoreSettings& s, bool allowEmpty) {
  loadPolicyAtStart();  // finds where the block list lives
  sd::EtcdClient c({s.endpoints, s.user, s.password, s.cacert, s.cert, s.key});
  sd::PolicyImage img;
  std::size_t skipped = 0;
  std::int64_t rev = 0;
  sd::EtcdReply r = sd::readPrefix(c, s.prefix, sd::kPageSize, sd::kCallTimeout, 0, rev,
                                   [&](std::vector<sd::KeyValue>& page) {
                                     for (const auto& kv : page) sd::addToImage(img, s.prefix, kv, skipped);
                                   });
  if (!r.ok) return fail("export: etcd: " + r.error);
  const std::size_t nb = img.blockedCount(), ne = img.expiryCount();
  const bool on = img.allowlistOnly;
  if (nb + ne == 0 && !allowEmpty) {
    return fail("export: " + s.prefix + " holds no blocked names and no expiry entries (is ETCD_PREFIX right?); " +
                "the local files were left as they are (--allow-empty writes an empty policy)");
  }
  // What is replaced is kept beside it.
  for (const std::string& path : {blockedPath(), expiryFilePath(), pluginSettingsPath()}) {
    files::KeepResult k = files::keepAsBak(path);
    if (!k.error.empty()) return fail("export: " + k.error + "; nothing written");
    if (!k.copy.empty()) std::printf("kept %s as %s\n", path.c_str(), k.copy.c_str());
  }
  // The image put in force through a store that only loads, then written.
  struct ExportStore final : sd::ImageLoads {
    ExportStore() : ImageLoads("etcd") {}
    EditResult commitBlocked(const std::vector<BlockedChange>&, const BlockedView&) override { return refused(); }
    EditResult commitExpiry(const std::vector<ExpiryChange>&, const ExpiryView&) override { return refused(); }
    EditResult commitAllowlistOnly(bool) override { return refused(); }
    static EditResult refused() { return {EditStatus::Failed, "exporting"}; }
  };
  auto store = std::make_unique<ExportStore>();
  store->offer(std::move(img));
  usePolicyStore(std::move(store));
  reloadPolicy();
  usePolicyStore(nullptr);
  if (std::string e = writePolicySnapshot(); !e.empty()) return fail("export: " + e);
  std::printf("exported revision %lld of %s: %zu blocked names to %s, %zu expiry entries to %s, allowlist-only %s to %s%s\n",
              static_cast<long long>(rev), s.prefix.c_str(), nb, blockedPath().c_str(), ne, expiryFilePath().c_str(),
              on ? "on" : "off", pluginSettingsPath().c_str(),
              skipped ? (" (" + std::to_string(skipped) + " unusable entries left out)").c_str() : "");
  return 0;
}

}  // namespace

int runStoreCommand(const std::vector<std::string>& args) {
  const std::string usage = "usage: orvane-plugin [import [--replace] [--allow-empty] | export [--allow-empty]]";
  if (args.empty()) return fail(usage);
  bool replace = false, allowEmpty = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--replace" && args[0] == "import" && !replace) replace = true;
    else if (args[i] == "--allow-empty" && !allowEmpty) allowEmpty = true;
    else return fail(usage);
  }
  if (args[0] != "import" && args[0] != "export") return fail(usage);
  StoreSettings s;
  std::string err;
  if (!readStoreSettings(s, err)) return fail(err);
  if (!s.etcd) return fail(args[0] + " needs POLICY_STORE=etcd and ETCD_ENDPOINTS");
  return args[0] == "import" ? importFiles(s, replace, allowEmpty) : exportFiles(s, allowEmpty);
}

}  // namespace orvane
