// Moving a policy in and out of etcd: `import` copies the local files into an
// empty prefix (or, with --replace, over the policy keys it holds: the new
// keys are written first and the keys left over removed after, so a running
// fleet never sees the policy missing; with --merge, beside them) in
// transactions of the size etcd accepts; `export` writes the files from etcd,
// keeping the files it replaces as .bak (into another directory with --out,
// or as JSON on standard output with --stdout). Neither takes a source it
// could not read whole, or an empty one, unless told --allow-empty. Both take
// the service's settings from its environment file as well (--env names
// another), print what they did and answer the exit status.
#include "plugin/store/detail.h"
#include "plugin/store/store.h"

#include "plugin/base/files.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"

#include <boost/json/parse.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// Policy keys (blocked, expiry, settings, users, users-only) under the
// prefix: their count, or -1.
std::int64_t policyKeyCount(sd::EtcdClient& c, const std::string& prefix, std::string& error) {
  std::int64_t total = 0;
  for (std::string_view dir : {sd::kBlockedDir, sd::kExpiryDir, sd::kSettingsKey, sd::kUsersDir, sd::kUsersOnlyKey}) {
    const std::string from = prefix + std::string(dir);
    const bool single = dir == sd::kSettingsKey || dir == sd::kUsersOnlyKey;
    const std::string end = single ? from + std::string(1, '\0') : sd::prefixEnd(from);
    sd::EtcdReply r = c.call("/v3/kv/range", sd::rangeBody({.key = from, .end = end, .countOnly = true}),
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

// The policy keys (block list, expiry list, users) under the prefix.
bool policyKeys(sd::EtcdClient& c, const std::string& prefix, std::set<std::string>& keys, std::string& error) {
  for (std::string_view dir : {sd::kBlockedDir, sd::kExpiryDir, sd::kUsersDir}) {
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
  const std::string sources[] = {blockedPath(), expiryFilePath(), pluginSettingsPath(), usersFilePath()};
  bool anyList = false;
  for (int i = 0; i < 4; ++i) {
    bool present = false;
    std::string why;
    if (!sourceWhole(sources[i], present, why)) return fail("import: " + why + "; nothing imported");
    if (i != 2) anyList = anyList || present;
  }
  if (!anyList && !allowEmpty) {
    return fail("import: no policy file at " + sources[0] + " or " + sources[1] +
                "; nothing imported (--allow-empty imports an empty policy)");
  }
  sd::PolicyImage img = sd::currentPolicy();
  if (img.blockedCount() + img.expiryCount() + img.users.size() == 0 && !allowEmpty) {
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
  const bool withUsers = img.users.size() > 0 || img.usersOnly;
  for (std::size_t i = 0; i < img.users.size(); ++i) {
    const std::string k = s.prefix + std::string(sd::kUsersDir) + std::string(img.users.name(i));
    old.erase(k);
    puts.push_back(sd::putOp(k, userRecordText(*img.users.values[i])));
  }
  if (withUsers) puts.push_back(sd::putOp(s.prefix + std::string(sd::kUsersOnlyKey), img.usersOnly ? "true" : "false"));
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
  if (withUsers) {
    std::printf("imported %zu users and users-only %s (from %s)\n", img.users.size(), img.usersOnly ? "on" : "off",
                usersFilePath().c_str());
  }
  if (replace && existing > 0) {
    std::printf("removed %zu policy keys of the old policy that the new one does not hold\n", removed);
  }
  return 0;
}

// The whole prefix at one revision, as an image; the reply of the read.
sd::EtcdReply readImage(const StoreSettings& s, sd::PolicyImage& img, std::int64_t& rev, std::size_t& skipped) {
  sd::EtcdClient c({s.endpoints, s.user, s.password, s.cacert, s.cert, s.key});
  return sd::readPrefix(c, s.prefix, sd::kPageSize, sd::kCallTimeout, 0, rev, [&](std::vector<sd::KeyValue>& page) {
    for (const auto& kv : page) sd::addToImage(img, s.prefix, kv, skipped);
  });
}

int exportFiles(const StoreSettings& s, bool allowEmpty) {
  loadPolicyAtStart();  // finds where the block list lives
  sd::PolicyImage img;
  std::size_t skipped = 0;
  std::int64_t rev = 0;
  if (sd::EtcdReply r = readImage(s, img, rev, skipped); !r.ok) return fail("export: etcd: " + r.error);
  const std::size_t nb = img.blockedCount(), ne = img.expiryCount();
  const bool on = img.allowlistOnly;
  const std::size_t nu = img.users.size();
  const bool usersOn = img.usersOnly;
  if (nb + ne + nu == 0 && !allowEmpty) {
    return fail("export: " + s.prefix + " holds no blocked names and no expiry entries (is ETCD_PREFIX right?); " +
                "the local files were left as they are (--allow-empty writes an empty policy)");
  }
  // What is replaced is kept beside it.
  std::vector<std::string> replaced = {blockedPath(), expiryFilePath(), pluginSettingsPath()};
  if (nu > 0 || usersOn) replaced.push_back(usersFilePath());
  for (const std::string& path : replaced) {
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
  if (nu > 0 || usersOn) {
    std::printf("exported %zu users and users-only %s to %s\n", nu, usersOn ? "on" : "off", usersFilePath().c_str());
  }
  return 0;
}

// ---- import --merge: this host's entries added beside the shared ones.

// Puts each key only while it is absent: a batch whose compare fails (a key
// added elsewhere meanwhile) is put again one key at a time. Counts the keys
// written; false with `error` when etcd could not be reached.
bool putAbsent(sd::EtcdClient& c, const std::vector<std::pair<std::string, std::string>>& entries,
               std::size_t& written, std::string& error) {
  auto txn = [&](std::size_t from, std::size_t to, bool& succeeded) {
    std::vector<std::string> compares, ops;
    for (std::size_t i = from; i < to; ++i) {
      compares.push_back(sd::versionCompare(entries[i].first, false));
      ops.push_back(sd::putOp(entries[i].first, entries[i].second));
    }
    sd::EtcdReply r = c.call("/v3/kv/txn", sd::txnBody(compares, ops), sd::kCallTimeout);
    if (!r.ok) {
      error = r.error;
      return false;
    }
    const boost::json::object* o = r.body.if_object();
    succeeded = o && o->contains("succeeded") && o->at("succeeded").is_bool() && o->at("succeeded").get_bool();
    return true;
  };
  for (std::size_t from = 0; from < entries.size(); from += sd::kTxnOps) {
    const std::size_t to = std::min(entries.size(), from + sd::kTxnOps);
    bool succeeded = false;
    if (!txn(from, to, succeeded)) return false;
    if (succeeded) {
      written += to - from;
      continue;
    }
    for (std::size_t i = from; i < to; ++i) {
      if (!txn(i, i + 1, succeeded)) return false;
      if (succeeded) ++written;
    }
  }
  return true;
}

// The local names the prefix does not hold are added; what it holds stays as
// it is: an expiry entry keeps the date it has there, the allowlist-only
// switch is left alone, and nothing is removed.
int mergeFiles(const StoreSettings& s) {
  loadPolicyAtStart();
  const sd::PolicyImage local = sd::currentPolicy();
  sd::PolicyImage shared;
  std::size_t skipped = 0;
  std::int64_t rev = 0;
  if (sd::EtcdReply r = readImage(s, shared, rev, skipped); !r.ok) return fail("import: etcd: " + r.error);
  std::vector<std::pair<std::string, std::string>> blocked, expiry;
  std::size_t otherDates = 0;
  {
    std::unordered_set<std::string_view> there;
    for (std::size_t i = 0; i < shared.blocked.size(); ++i) there.insert(shared.blocked.name(i));
    for (std::size_t i = 0; i < local.blocked.size(); ++i) {
      const std::string_view n = local.blocked.name(i);
      if (!there.contains(n)) blocked.emplace_back(s.prefix + std::string(sd::kBlockedDir) + std::string(n), "");
    }
  }
  {
    std::unordered_map<std::string_view, std::string> there;
    for (std::size_t i = 0; i < shared.expiry.size(); ++i) there.emplace(shared.expiry.name(i), dateOf(shared.expiry.values[i]));
    for (std::size_t i = 0; i < local.expiry.size(); ++i) {
      const std::string_view n = local.expiry.name(i);
      const std::string date = dateOf(local.expiry.values[i]);
      if (auto it = there.find(n); it != there.end()) {
        otherDates += it->second != date;
      } else {
        expiry.emplace_back(s.prefix + std::string(sd::kExpiryDir) + std::string(n), date);
      }
    }
  }
  std::vector<std::pair<std::string, std::string>> users;
  for (std::size_t i = 0; i < local.users.size(); ++i) {
    users.emplace_back(s.prefix + std::string(sd::kUsersDir) + std::string(local.users.name(i)),
                       userRecordText(*local.users.values[i]));
  }
  sd::EtcdClient c({s.endpoints, s.user, s.password, s.cacert, s.cert, s.key});
  std::size_t addedBlocked = 0, addedExpiry = 0, addedUsers = 0;
  std::string err;
  if (!putAbsent(c, blocked, addedBlocked, err) || !putAbsent(c, expiry, addedExpiry, err) ||
      !putAbsent(c, users, addedUsers, err)) {
    return fail("import: etcd: " + err + " (the merge is incomplete; run it again)");
  }
  if (!users.empty()) {
    std::printf("merged into %s: %zu of %zu users (from %s) were new and added; a user there already keeps its "
                "record\n",
                s.prefix.c_str(), addedUsers, users.size(), usersFilePath().c_str());
  }
  std::printf("merged into %s: %zu of %zu blocked names (from %s) and %zu of %zu expiry entries (from %s) were new "
              "and added; the others were there already%s; nothing removed\n",
              s.prefix.c_str(), addedBlocked, local.blockedCount(), blockedPath().c_str(), addedExpiry,
              local.expiryCount(), expiryFilePath().c_str(),
              otherDates ? (", " + std::to_string(otherDates) + " of them with another date, which was kept").c_str()
                         : "");
  return 0;
}

// ---- export --stdout: the policy as the three files would hold it.

// Indexes of the names in name order.
template <class Entries>
std::vector<std::size_t> byName(const Entries& e) {
  std::vector<std::size_t> order(e.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return e.name(a) < e.name(b); });
  return order;
}

// Three JSON documents, one a line (four once there are users: the users
// file last): the block list, the expiry list and the
// settings, each in the form of its file, names sorted.
std::string policyDocuments(const sd::PolicyImage& img) {
  std::string out = "{\"names\":[";
  bool first = true;
  for (std::size_t i : byName(img.blocked)) {
    if (!std::exchange(first, false)) out += ',';
    json::appendQuoted(out, img.blocked.name(i));
  }
  out += "]}\n{\"expiry\":{";
  first = true;
  for (std::size_t i : byName(img.expiry)) {
    if (!std::exchange(first, false)) out += ',';
    json::appendQuoted(out, img.expiry.name(i));
    out += ':';
    json::appendQuoted(out, dateOf(img.expiry.values[i]));
  }
  out += "}}\n{\"expiryAllowlistOnly\":";
  out += img.allowlistOnly ? "true" : "false";
  out += "}\n";
  // The users file, one line, once there are users or the switch is on.
  if (img.users.size() > 0 || img.usersOnly) {
    out += "{\"usersOnly\":";
    out += img.usersOnly ? "true" : "false";
    out += ",\"users\":{";
    first = true;
    for (std::size_t i : byName(img.users)) {
      if (!std::exchange(first, false)) out += ',';
      json::appendQuoted(out, img.users.name(i));
      out += ':';
      out += userRecordText(*img.users.values[i]);
    }
    out += "}}\n";
  }
  return out;
}

// Touches no file: the documents go to standard output, the summary to
// standard error.
int exportToStdout(const StoreSettings& s) {
  sd::PolicyImage img;
  std::size_t skipped = 0;
  std::int64_t rev = 0;
  if (sd::EtcdReply r = readImage(s, img, rev, skipped); !r.ok) return fail("export: etcd: " + r.error);
  const std::string docs = policyDocuments(img);
  if (std::fwrite(docs.data(), 1, docs.size(), stdout) != docs.size() || std::fflush(stdout) != 0) {
    return fail("export: writing to standard output: " + files::errnoText(errno));
  }
  std::fprintf(stderr, "exported revision %lld of %s: %zu blocked names, %zu expiry entries, allowlist-only %s%s\n",
               static_cast<long long>(rev), s.prefix.c_str(), img.blockedCount(), img.expiryCount(),
               img.allowlistOnly ? "on" : "off",
               skipped ? (" (" + std::to_string(skipped) + " unusable entries left out)").c_str() : "");
  return 0;
}

// ---- The command line.

constexpr const char* kEnvFile = "/etc/default/orvane-plugin";
constexpr const char* kUsage =
    "usage: orvane-plugin import [--replace | --merge] [--allow-empty] [--env FILE]\n"
    "       orvane-plugin export [--stdout | --out DIR] [--allow-empty] [--env FILE]";

struct Command {
  std::string name;  // "import" or "export"
  bool replace = false;
  bool merge = false;
  bool toStdout = false;
  bool allowEmpty = false;  // an empty source or prefix taken on purpose
  std::string outDir;
  std::string envFile = kEnvFile;
  bool envNamed = false;  // --env given: the file must be there
};

bool parseCommand(const std::vector<std::string>& args, Command& cmd) {
  if (args.empty() || (args[0] != "import" && args[0] != "export")) return false;
  cmd.name = args[0];
  const bool exporting = cmd.name == "export";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size() && !args[i + 1].empty();
    if (a == "--replace" && !exporting && !cmd.replace && !cmd.merge) {
      cmd.replace = true;
    } else if (a == "--merge" && !exporting && !cmd.replace && !cmd.merge) {
      cmd.merge = true;
    } else if (a == "--stdout" && exporting && !cmd.toStdout && cmd.outDir.empty()) {
      cmd.toStdout = true;
    } else if (a == "--out" && exporting && hasValue && !cmd.toStdout && cmd.outDir.empty()) {
      cmd.outDir = args[++i];
    } else if (a == "--allow-empty" && !cmd.allowEmpty) {
      cmd.allowEmpty = true;
    } else if (a == "--env" && hasValue && !cmd.envNamed) {
      cmd.envFile = args[++i];
      cmd.envNamed = true;
    } else {
      return false;
    }
  }
  return true;
}

// One "KEY=VALUE" line of an environment file: a leading "export " is
// allowed, white space around key and value is dropped, and a value wholly
// in double quotes (where a backslash takes the next character as it is) or
// single quotes loses them; a value that does not begin with a quote is taken
// as it is. False for anything else.
bool parseEnvLine(std::string_view line, std::string& key, std::string& value) {
  auto trim = [](std::string_view v) {
    const auto b = v.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return std::string_view();
    return v.substr(b, v.find_last_not_of(" \t\r") - b + 1);
  };
  line = trim(line);
  if (line.starts_with("export ")) line = trim(line.substr(7));
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view k = trim(line.substr(0, eq));
  if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
  for (char ch : k) {
    if (!(ch == '_' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  }
  std::string_view v = trim(line.substr(eq + 1));
  value.clear();
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      else if (v[i] == '"') return false;
      value += v[i];
    }
  } else if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    value = v.substr(1, v.size() - 2);
    if (value.find('\'') != std::string::npos) return false;
  } else if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    return false;  // a quote left open
  } else {
    value = v;
  }
  key = k;
  return true;
}

// The service's environment file read into the environment, for the keys the
// environment does not hold already: blank lines and lines beginning with
// "#" or ";" are skipped, and a line that is not KEY=VALUE is reported and
// skipped alone. A missing file is no error unless it was named with --env.
bool readEnvFile(const Command& cmd, std::string& error) {
  // Read as bytes: a broken byte costs its line only.
  files::ReadResult f = files::readWholeFile(cmd.envFile, {.text = false, .limit = 1 << 20});
  if (f.missing && !cmd.envNamed) return true;
  if (!f.ok) {
    error = f.error.empty() ? "cannot read " + cmd.envFile : f.error;
    return false;
  }
  std::string_view text = files::skipBom(f.data);
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#' || line[first] == ';') continue;
    std::string key, value;
    if (line.find('\0') != std::string_view::npos || !parseEnvLine(line, key, value)) {
      std::fprintf(stderr, "orvane-plugin: %s line %zu is not KEY=VALUE; skipped\n", cmd.envFile.c_str(), lineNo);
      continue;
    }
    ::setenv(key.c_str(), value.c_str(), 0);
  }
  return true;
}

// export --out DIR: the three files are written in DIR (made when missing),
// the block list too, instead of PLUGIN_DIR and the working directory.
bool useOutDir(const std::string& dir, std::string& error) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = files::opError("mkdir", dir, errno);
    return false;
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "--out " + dir + ": not a directory";
    return false;
  }
  std::optional<std::string> abs = files::absPath(dir);
  if (!abs || ::chdir(abs->c_str()) != 0) {
    error = files::opError("chdir", dir, errno);
    return false;
  }
  ::setenv("PLUGIN_DIR", abs->c_str(), 1);
  initSettings();
  return true;
}

}  // namespace

int runStoreCommand(const std::vector<std::string>& args) {
  Command cmd;
  if (!parseCommand(args, cmd)) return fail(kUsage);
  std::string err;
  if (!readEnvFile(cmd, err)) return fail(err);
  initSettings();  // PLUGIN_DIR and DEBUG may come from the file
  if (!cmd.outDir.empty() && !useOutDir(cmd.outDir, err)) return fail("export: " + err);
  StoreSettings s;
  if (!readStoreSettings(s, err)) return fail(err);
  if (!s.etcd) return fail(cmd.name + " needs POLICY_STORE=etcd and ETCD_ENDPOINTS");
  if (cmd.name == "import") return cmd.merge ? mergeFiles(s) : importFiles(s, cmd.replace, cmd.allowEmpty);
  return cmd.toStdout ? exportToStdout(s) : exportFiles(s, cmd.allowEmpty);
}

}  // namespace orvane
