// The API tokens in memory: the table and its lock, the lookup of a
// presented token, the listing, the edits (one at a time), the file
// api_tokens.json with the salvage of a damaged one, and the records the
// shared store brings.
//
// A token is 32 bytes of the kernel's random source as base64url, made as a
// user's token is; only its SHA-256 digest is kept, in memory and in the
// store. The digest of a presented token is compared with every digest in
// full, so the time of a lookup tells nothing of which one is near.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "plugin/base/clock.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"

namespace orvane {

namespace pd = policy_detail;

namespace policy_detail {

namespace {

using Digest = std::array<unsigned char, 32>;

// Shared as const once it is in the table: a change of any other field means a new object in its
// place. Only `lastUsed` changes in place, and it is atomic because lookups stamp it without an
// exclusive lock.
struct ApiToken {
  Digest digest{};
  Right scope = Right::Read;
  std::uint32_t expiry = 0;  // year * 10000 + month * 100 + day; 0 for none
  std::string created;
  // Wall seconds of the last request it made on this instance; 0 for none.
  mutable std::atomic<std::int64_t> lastUsed{0};
};
using TokenPtr = std::shared_ptr<const ApiToken>;
using TokenTable = std::map<std::string, TokenPtr, std::less<>>;

// An edit takes `editMu` first and `mu` inside it, never the other way round. Lookups and the
// listing take only `mu`, shared, so they go on while an edit waits for the disk or the store.
// `guard` is touched only under `editMu`.
struct Tokens {
  std::shared_mutex mu;  // guards `table`
  TokenTable table;
  std::mutex editMu;     // one edit at a time, and the file with it
  FileGuard guard;
  std::atomic<ApiTokenWriter> writer{nullptr};
};

Tokens& tokens() {
  static Tokens t;
  return t;
}

const char kHex[] = "0123456789abcdef";

// False when OpenSSL fails or the digest is not exactly 32 bytes; `out` must not be used then.
bool digestOf(std::string_view token, Digest& out) {
  unsigned int n = 0;
  return EVP_Digest(token.data(), token.size(), out.data(), &n, EVP_sha256(), nullptr) == 1 && n == out.size();
}

std::string hexOf(const Digest& d) {
  std::string out;
  out.reserve(64);
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Reads what hexOf writes, so only lower case is taken: "a7" gives 10 * 16 + 7 = 167. On a bad
// digit `out` may already be partly overwritten.
bool digestFromHex(std::string_view hex, Digest& out) {
  if (hex.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

std::string utcText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Checks the shape only, not whether month or hour are in range. A text that passes holds nothing
// that needs escaping, which apiTokenRecordText relies on.
bool createdTextOK(std::string_view s) {
  // "YYYY-MM-DDTHH:MM:SSZ", digits where digits go.
  static constexpr std::string_view form = "0000-00-00T00:00:00Z";
  if (s.size() != form.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (form[i] == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != form[i]) return false;
  }
  return true;
}

std::string expiryText(std::uint32_t ymd) {
  if (!ymd) return "";
  ExpiryValue v;
  v.ymd = ymd;
  return dateText(v.date());
}

}  // namespace

// The values are joined in without JSON escaping. That holds because they are hex digits, a
// right's name, a date and a fixed-form time; a field with free text would need
// json::appendQuoted.
std::string apiTokenRecordText(const ApiTokenRecordView& r) {
  std::string out = "{\"tokenSha256\":\"" + r.digestHex + "\",\"scope\":\"" + std::string(rightName(r.scope)) + "\"";
  if (!r.expiry.empty()) out += ",\"expiry\":\"" + r.expiry + "\"";
  out += ",\"created\":\"" + r.created + "\"}";
  return out;
}

// Checks one record from the file or the store. Each refusal sets `why`, and `out` may be half
// filled by then, so it counts only on true. The digest and the scope are required.
bool apiTokenRecordFrom(const json::Node& n, ApiTokenRecordView& out, std::string& why) {
  if (n.kind != json::Kind::Object) {
    why = "not an object";
    return false;
  }
  bool digest = false, scope = false;
  for (const auto& [key, v] : n.members) {
    // This applies to unknown keys as well: one with a text value is passed over, one with any
    // other value refuses the whole record.
    if (v.kind != json::Kind::String) {
      why = key + " is not a text";
      return false;
    }
    if (key == "tokenSha256") {
      Digest d;
      if (!digestFromHex(v.text, d)) {
        why = "tokenSha256 is not a SHA-256 digest in hex";
        return false;
      }
      out.digestHex = v.text;
      digest = true;
    } else if (key == "scope") {
      if (!rightFrom(v.text, out.scope)) {
        why = "scope is not read, edit, kill or admin";
        return false;
      }
      scope = true;
    } else if (key == "expiry") {
      // An empty text is accepted and means no expiry, the same as a record without the key.
      if (!v.text.empty() && !expiryValueOf(v.text)) {
        why = "expiry is not a date DD-MM-YYYY";
        return false;
      }
      out.expiry = v.text;
    } else if (key == "created") {
      if (!createdTextOK(v.text)) {
        why = "created is not a time YYYY-MM-DDTHH:MM:SSZ";
        return false;
      }
      out.created = v.text;
    }
  }
  if (!digest || !scope) {
    why = digest ? "no scope" : "no tokenSha256";
    return false;
  }
  return true;
}

namespace {

// Expects a record that apiTokenRecordFrom accepted or createApiToken built: the result of the hex
// decoding is not looked at, and the expiry is dereferenced without a test. The last use starts at
// none.
TokenPtr tokenOf(const ApiTokenRecordView& r) {
  auto t = std::make_shared<ApiToken>();
  digestFromHex(r.digestHex, t->digest);
  t->scope = r.scope;
  if (!r.expiry.empty()) t->expiry = expiryValueOf(r.expiry)->ymd;
  t->created = r.created;
  return t;
}

// The way back from tokenOf. The last use is not part of a record, so it is neither saved to the
// file nor sent to the store.
ApiTokenRecordView viewOf(const ApiToken& t) {
  return {hexOf(t.digest), t.scope, expiryText(t.expiry), t.created};
}

TokenPtr tokenFromText(std::string_view text, std::string& why) {
  json::Node n;
  if (!json::parseWhole(text, n)) {
    why = "not JSON";
    return nullptr;
  }
  ApiTokenRecordView r;
  if (!apiTokenRecordFrom(n, r, why)) return nullptr;
  return tokenOf(r);
}

// One entry "name": {...}: added to `c`, or noted and left out.
void takeEntry(ApiTokensContent& c, std::string_view name, const json::Node& v, const std::string& where) {
  std::string why;
  ApiTokenRecordView r;
  // The name is checked before the record, so a bad name is the reason given even when the record
  // is bad too.
  if (!validUserName(name)) {
    why = "not a token name (1 to 64 of A-Z a-z 0-9 _ -)";
  } else if (apiTokenRecordFrom(v, r, why)) {
    c.entries.emplace_back(std::string(name), std::move(r));
    return;
  }
  c.notes.add(where + "token " + quote(name) + ": " + why + "; skipped it");
  ++c.notes.skipped;
}

// A file that does not decode: each line that is one whole entry.
void salvageLines(std::string_view data, ApiTokensContent& c) {
  json::salvageMemberLines(
      data, "tokens",
      [&](const std::string& name, const json::Node& v, std::size_t line) {
        takeEntry(c, name, v, "line " + std::to_string(line) + ": ");
      },
      [&](std::size_t line) {
        c.notes.add("line " + std::to_string(line) + ": not a whole entry; skipped it");
        ++c.notes.skipped;
      });
}

}  // namespace

// Ends in one of three ways. Data that does not parse sets `parseError` and is salvaged line by
// line; JSON without a "tokens" object sets `parseError` and yields no entries; otherwise each
// entry is judged alone, and a bad one does not cost the others.
ApiTokensContent readApiTokensContent(std::string_view data) {
  ApiTokensContent c;
  json::Node root;
  std::string err;
  if (!json::parseWhole(files::skipBom(data), root, &err)) {
    c.parseError = err.empty() ? "not JSON" : err;
    c.notes.lossy = true;
    salvageLines(data, c);
    return c;
  }
  const json::Node* list = nullptr;
  if (root.kind == json::Kind::Object)
    for (const auto& [key, v] : root.members)
      if (key == "tokens") list = &v;
  if (!list || list->kind != json::Kind::Object) {
    c.parseError = root.kind != json::Kind::Object ? "not a JSON object" : "no \"tokens\" object";
    c.notes.lossy = true;
    return c;
  }
  for (const auto& [name, v] : list->members) takeEntry(c, name, v, "");
  return c;
}

// Puts each entry on a line of its own. salvageLines depends on this layout: in a damaged file, a
// line that is still whole can be read by itself.
std::string apiTokensFileBytes(const std::vector<std::pair<std::string, ApiTokenRecordView>>& entries) {
  std::string out = "{\n  \"tokens\": {";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += i ? ",\n    " : "\n    ";
    json::appendQuoted(out, entries[i].first);
    out += ": ";
    out += apiTokenRecordText(entries[i].second);
  }
  out += entries.empty() ? "}\n}\n" : "\n  }\n}\n";
  return out;
}

namespace {

// The caller holds `editMu`, which covers the guard and the file. It writes the table passed in,
// not the one in force, so a failed save leaves memory untouched. An empty result means success.
std::string writeFile(const TokenTable& table) {
  std::vector<std::pair<std::string, ApiTokenRecordView>> entries;
  for (const auto& [name, t] : table) entries.emplace_back(name, viewOf(*t));
  return writeGuarded(tokens().guard, apiTokensPath(), apiTokensFileBytes(entries), 0600);
}

// Puts `fresh` in force; a token of the same name and digest keeps its last use.
void replaceTable(TokenTable fresh) {
  Tokens& s = tokens();
  std::unique_lock lock(s.mu);
  for (auto& [name, t] : fresh) {
    auto old = s.table.find(name);
    // A different digest under the same name is another token, so the last use is carried over
    // only when the digests agree. The copy is needed because a token in the table is const.
    if (old != s.table.end() && old->second->digest == t->digest) {
      auto keep = std::make_shared<ApiToken>();
      keep->digest = t->digest;
      keep->scope = t->scope;
      keep->expiry = t->expiry;
      keep->created = t->created;
      keep->lastUsed.store(old->second->lastUsed.load());
      t = std::move(keep);
    }
  }
  // The old table moves into the parameter, which outlives `lock`, so its tokens are released
  // after lookups may run again.
  s.table.swap(fresh);
}

// Checked only when a token is created; tokens from the file or the store are not cut off at this
// number. The refusal text in createApiToken spells the number out, so change both together.
constexpr std::size_t kMaxTokens = 1000;
// Ample room: 32 bytes in base64url take 43 characters, or 44 with padding. The limit keeps a huge
// text from being hashed at all.
constexpr std::size_t kMaxPresented = 256;  // longer is no token of ours

}  // namespace

}  // namespace policy_detail

using pd::Tokens;

std::string apiTokensPath() { return pd::joinPath(pluginDir(), "api_tokens.json"); }

// A missing or unreadable file returns before replaceTable, so the table stays as it was. A
// damaged one still puts its whole tokens in force.
void loadApiTokens() {
  Tokens& s = pd::tokens();
  std::lock_guard edit(s.editMu);
  const std::string path = apiTokensPath();
  files::ReadOptions opt;
  opt.text = true;
  files::ReadResult r = files::readWholeFile(path, opt);
  if (!r.ok && r.missing) return;
  if (!r.ok && !r.damaged) {
    logWarning("api tokens: cannot read " + path + " (" + r.error + "); no API tokens until it can be read");
    return;
  }
  pd::ApiTokensContent c = pd::readApiTokensContent(r.data);
  pd::TokenTable table;
  for (auto& [name, rec] : c.entries) table[name] = pd::tokenOf(rec);  // the last of equal names
  const bool damaged = r.damaged || c.notes.lossy;
  if (damaged) {
    // The entries that could not be read exist only in this file. The flag is set while `editMu`
    // is held, so no edit can save over the file before the guard knows of it.
    s.guard.keepPending = true;
    std::string why = r.damaged ? r.error : !c.parseError.empty() ? c.parseError : "entries left out";
    logWarning("api tokens: " + path + " is damaged (" + why + "); " + std::to_string(table.size()) +
               " whole tokens read from it; it is kept as .bak before the next save");
    for (const std::string& line : c.notes.lines) logWarning("api tokens: " + path + ": " + line);
    if (c.notes.more) logWarning("api tokens: " + path + ": " + std::to_string(c.notes.more) + " more left out");
  }
  pd::replaceTable(std::move(table));
}

// Sorted by name, as the map is. The digest is left out of the listing, and a token not used since
// it was loaded shows an empty last use.
std::vector<ApiTokenListing> listApiTokens() {
  Tokens& s = pd::tokens();
  std::vector<ApiTokenListing> out;
  std::shared_lock lock(s.mu);
  out.reserve(s.table.size());
  for (const auto& [name, t] : s.table) {
    const std::int64_t used = t->lastUsed.load(std::memory_order_relaxed);
    out.push_back({name, t->scope, pd::expiryText(t->expiry), t->created, used ? pd::utcText(used) : std::string()});
  }
  return out;
}

// An expired token still comes back with `found`, its name and its scope, so a caller must test
// `expired` as well before granting anything.
ApiTokenMatch matchApiToken(std::string_view token) {
  ApiTokenMatch m;
  if (token.empty() || token.size() > pd::kMaxPresented) return m;
  pd::Digest d;
  if (!pd::digestOf(token, d)) return m;
  Tokens& s = pd::tokens();
  // Holds the token alive once the lock is gone. A revocation in between cannot free it; the stamp
  // below then lands on an object no longer in the table.
  pd::TokenPtr hit;
  {
    std::shared_lock lock(s.mu);
    for (const auto& [name, t] : s.table) {
      // Every digest compared in full, the match taken without a branch on
      // where the digests differ.
      if (CRYPTO_memcmp(d.data(), t->digest.data(), d.size()) == 0) {
        // The loop goes on after a match, so its length does not depend on the token's place. If
        // two names held the same digest, the later name would win.
        hit = t;
        m.name = name;
      }
    }
  }
  if (!hit) return m;
  m.found = true;
  m.scope = hit->scope;
  const std::time_t now = clock::wallSeconds();
  // The token ends as its expiry date begins: the day before is the last on which it works.
  // createApiToken uses the same comparison, so it refuses today's date. An expiry of 0 skips the
  // test.
  m.expired = hit->expiry && pd::todayAt(now) >= hit->expiry;
  // An attempt with an expired token does not count as a use.
  if (!m.expired) hit->lastUsed.store(now, std::memory_order_relaxed);
  return m;
}

namespace {

ApiTokenEdit refused(std::string why) {
  ApiTokenEdit e;
  e.error = std::move(why);
  return e;
}

}  // namespace

// Makes the token and its record first, then checks the name and the limit under the locks, saves,
// and only then changes the table. The token's text leaves in this result alone; what is kept is
// the digest, so a lost token cannot be shown again, only replaced.
ApiTokenEdit createApiToken(std::string_view name, std::string_view scope, std::string_view expiry) {
  if (!validUserName(name)) return refused("Invalid token name (1 to 64 of A-Z a-z 0-9 _ -)");
  Right right;
  if (!rightFrom(scope, right)) return refused("Invalid scope (read, edit, kill or admin)");
  const std::string date = trimSpace(expiry);
  std::uint32_t ymd = 0;
  if (!date.empty()) {
    auto v = expiryValueOf(date);
    if (!v) return refused("Invalid expiry date (use DD-MM-YYYY)");
    if (pd::todayAt(clock::wallSeconds()) >= v->ymd) return refused("Expiry date is not in the future");
    ymd = v->ymd;
  }
  std::string token;
  if (!pd::newToken(token)) return refused("Could not make a token");
  pd::ApiTokenRecordView rec;
  pd::Digest d;
  if (!pd::digestOf(token, d)) return refused("Could not make a token");
  rec.digestHex = pd::hexOf(d);
  rec.scope = right;
  // Written back from the number rather than as typed, so the record has the one form of dateText.
  rec.expiry = pd::expiryText(ymd);
  rec.created = pd::utcText(clock::wallSeconds());

  Tokens& s = pd::tokens();
  // Held from the test for the name until the table is changed, so two creations of one name on
  // this host cannot both pass.
  std::lock_guard edit(s.editMu);
  const std::string key(name);
  pd::TokenTable next;
  {
    // The lock ends with this block and must do so: replaceTable and applyStoredApiToken lock `mu`
    // themselves. The copy shares the token objects and copies only names and pointers.
    std::shared_lock lock(s.mu);
    if (s.table.contains(key)) return refused("Token already exists");
    if (s.table.size() >= pd::kMaxTokens) return refused("At most 1000 API tokens can be kept");
    next = s.table;
  }
  next[key] = pd::tokenOf(rec);
  // With a writer set, the store takes the record and the file is not written. A refusal by the
  // store returns before the table is touched.
  if (ApiTokenWriter w = s.writer.load()) {
    std::string err;
    const std::string text = pd::apiTokenRecordText(rec);
    if (!w(key, &text, true, err)) return refused(err);
    // Changes this one entry instead of putting `next` in force: records from the store may have
    // been applied since the copy was taken, and `next` would undo them.
    applyStoredApiToken(key, true, text);
  } else {
    // The file comes before the table, so a token is not accepted in memory unless it was saved.
    if (std::string err = pd::writeFile(next); !err.empty()) {
      logError("save " + apiTokensPath() + " failed (add token " + quote(key) + "): " + err);
      return refused("Could not save the API tokens");
    }
    pd::replaceTable(std::move(next));
  }
  ApiTokenEdit e;
  e.ok = true;
  e.token = std::move(token);
  return e;
}

// Follows the steps of createApiToken, with a removal in place of the new entry. If the save or
// the store fails, the token stays in force and the caller gets the error.
ApiTokenEdit revokeApiToken(std::string_view name) {
  if (!validUserName(name)) return refused("Invalid token name (1 to 64 of A-Z a-z 0-9 _ -)");
  Tokens& s = pd::tokens();
  std::lock_guard edit(s.editMu);
  const std::string key(name);
  pd::TokenTable next;
  {
    std::shared_lock lock(s.mu);
    if (!s.table.contains(key)) return refused("Unknown token");
    next = s.table;
  }
  next.erase(key);
  if (ApiTokenWriter w = s.writer.load()) {
    std::string err;
    if (!w(key, nullptr, false, err)) return refused(err);
    applyStoredApiToken(key, false, {});
  } else {
    if (std::string err = pd::writeFile(next); !err.empty()) {
      logError("save " + apiTokensPath() + " failed (revoke token " + quote(key) + "): " + err);
      return refused("Could not save the API tokens");
    }
    pd::replaceTable(std::move(next));
  }
  ApiTokenEdit e;
  e.ok = true;
  return e;
}

// Waits for a running edit to end, so the switch between file and store falls between two edits. A
// null writer sends edits back to the file.
void setApiTokenWriter(ApiTokenWriter w) {
  Tokens& s = pd::tokens();
  std::lock_guard edit(s.editMu);
  s.writer.store(w);
}

// Takes the records as the full set: a token in force that is not among them is dropped. An
// unusable record is counted and left out without stopping the rest.
void applyStoredApiTokens(const std::vector<std::pair<std::string, std::string>>& records) {
  pd::TokenTable table;
  std::size_t left = 0;
  for (const auto& [name, text] : records) {
    std::string why;
    pd::TokenPtr t = validUserName(name) ? pd::tokenFromText(text, why) : nullptr;
    if (t)
      table[name] = std::move(t);
    else
      ++left;
  }
  if (left) logWarning("policy store: left out " + std::to_string(left) + " unusable API tokens");
  pd::replaceTable(std::move(table));
}

// Does not take `editMu`, because createApiToken and revokeApiToken call it while holding that
// mutex, and a second lock would hang.
void applyStoredApiToken(const std::string& name, bool present, const std::string& record) {
  pd::TokenPtr t;
  if (present) {
    std::string why;
    if (validUserName(name)) t = pd::tokenFromText(record, why);
    if (!t) logWarning("policy store: API token " + quote(name) + " left out: " + (why.empty() ? "bad name" : why));
  }
  // In place under the lock: the watch and an edit of this host may apply
  // at once, and neither may undo the other.
  Tokens& s = pd::tokens();
  std::unique_lock lock(s.mu);
  auto old = s.table.find(name);
  // An unusable record ends here like an absent one: the token held under that name is removed
  // rather than kept with its old rights.
  if (!t) {
    if (old != s.table.end()) s.table.erase(old);
    return;
  }
  // The same record may arrive twice, from the edit itself and from the watch; carrying the last
  // use over keeps the second from clearing it.
  if (old != s.table.end() && old->second->digest == t->digest) {
    auto keep = std::make_shared<pd::ApiToken>();
    keep->digest = t->digest;
    keep->scope = t->scope;
    keep->expiry = t->expiry;
    keep->created = t->created;
    keep->lastUsed.store(old->second->lastUsed.load());
    t = std::move(keep);
  }
  s.table[name] = std::move(t);
}

void resetApiTokensForTests() {
  Tokens& s = pd::tokens();
  std::lock_guard edit(s.editMu);
  s.guard = {};
  s.writer.store(nullptr);
  // Taken after `editMu`, the same order as in the edits.
  std::unique_lock lock(s.mu);
  s.table.clear();
}

}  // namespace orvane
