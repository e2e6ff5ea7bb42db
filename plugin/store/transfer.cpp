// Moving a policy in and out of etcd: `import` copies the local files into an
// empty prefix (or, with --replace, over the policy keys it holds) in
// transactions of the size etcd accepts; `export` writes the files from etcd.
// Both print what they did and answer the exit status.
#include "plugin/store/detail.h"
#include "plugin/store/store.h"

#include "plugin/base/log.h"
#include "plugin/base/settings.h"

#include <atomic>
#include <cstdio>
#include <mutex>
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
  if (!r.ok) error = r.error;
  return r.ok;
}

int importFiles(const StoreSettings& s, bool replace) {
  loadPolicyAtStart();
  sd::PolicyImage img = sd::currentPolicy();
  sd::EtcdClient c({s.endpoints, s.user, s.password, s.cacert, s.cert, s.key});
  std::string err;
  const std::int64_t existing = policyKeyCount(c, s.prefix, err);
  if (existing < 0) return fail("import: etcd: " + err);
  if (existing > 0 && !replace) {
    return fail("import: " + s.prefix + " already holds " + std::to_string(existing) +
                " policy keys; nothing imported (--replace overwrites them)");
  }
  std::vector<std::string> ops;
  if (existing > 0) {
    for (std::string_view dir : {sd::kBlockedDir, sd::kExpiryDir}) {
      const std::string from = s.prefix + std::string(dir);
      ops.push_back("{\"request_delete_range\":{\"key\":\"" + sd::base64Encode(from) + "\",\"range_end\":\"" +
                    sd::base64Encode(sd::prefixEnd(from)) + "\"}}");
    }
    ops.push_back(sd::deleteOp(s.prefix + std::string(sd::kSettingsKey)));
    if (!runOps(c, ops, err)) return fail("import: removing the old policy: " + err);
    std::printf("removed %lld policy keys under %s\n", static_cast<long long>(existing), s.prefix.c_str());
  }
  // Batches go out from several threads at once: etcd commits concurrent
  // proposals together, so a large policy is copied many times faster.
  std::vector<std::vector<std::string>> batches(1);
  auto add = [&](std::string op) {
    if (batches.back().size() >= sd::kTxnOps) batches.emplace_back();
    batches.back().push_back(std::move(op));
  };
  for (std::size_t i = 0; i < img.blocked.size(); ++i) {
    add(sd::putOp(s.prefix + std::string(sd::kBlockedDir) + std::string(img.blocked.name(i)), ""));
  }
  for (std::size_t i = 0; i < img.expiry.size(); ++i) {
    add(sd::putOp(s.prefix + std::string(sd::kExpiryDir) + std::string(img.expiry.name(i)),
                  dateOf(img.expiry.values[i])));
  }
  add(sd::putOp(s.prefix + std::string(sd::kSettingsKey), img.allowlistOnly ? "true" : "false"));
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
  if (!ok) return fail("import: etcd: " + err + " (the import is incomplete; run it again with --replace)");
  std::printf("imported %zu blocked names (from %s), %zu expiry entries (from %s) and allowlist-only %s (from %s) into %s\n",
              img.blockedCount(), blockedPath().c_str(), img.expiryCount(), expiryFilePath().c_str(),
              img.allowlistOnly ? "on" : "off", pluginSettingsPath().c_str(), s.prefix.c_str());
  return 0;
}

int exportFiles(const StoreSettings& s) {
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
  const std::string usage = "usage: orvane-plugin [import [--replace] | export]";
  if (args.empty()) return fail(usage);
  StoreSettings s;
  std::string err;
  if (!readStoreSettings(s, err)) return fail(err);
  if (!s.etcd) return fail(args[0] + " needs POLICY_STORE=etcd and ETCD_ENDPOINTS");
  if (args[0] == "import" && args.size() <= 2) {
    if (args.size() == 2 && args[1] != "--replace") return fail(usage);
    return importFiles(s, args.size() == 2);
  }
  if (args[0] == "export" && args.size() == 1) return exportFiles(s);
  return fail(usage);
}

}  // namespace orvane
