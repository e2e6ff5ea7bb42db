// Operator accounts beside the built-in PLUGIN_USER: each with a role
// (viewer: read; editor: edit; admin: every right), kept in operators.json in
// PLUGIN_DIR (mode 0600, one account a line; a damaged file costs only the
// entries that do not read, and is kept as .bak before the first save
// replaces it). Passwords are kept as scrypt hashes (OpenSSL's
// EVP_PBE_scrypt, N=16384 r=8 p=1: 16 MiB and tens of milliseconds a check,
// on the work lane), never in the clear. Removing an account or changing its
// password or role ends its sessions.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/random.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "plugin/base/files.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"
#include "plugin/console/console.h"
#include "plugin/console/detail.h"
#include "plugin/http/http.h"

namespace orvane {

namespace console_detail {

namespace {

// Keeps the operator accounts in one in-memory table, which sign-ins read and the console's edits
// replace. At start the file is checked entry by entry into that table. An edit takes editMu,
// changes a copy of the table, writes the copy to disk and swaps it in only once the write has
// succeeded, so a failed save leaves memory as it was. Sign-in copies the account out under a
// shared lock and hashes after letting it go. Update and removal end the account's sessions after
// the swap.
constexpr std::uint64_t kN = 16384, kR = 8, kP = 1;
// In bytes; the stored form has them in hex, so 32 digits of salt and 64 of hash.
constexpr std::size_t kSalt = 16, kHash = 32;
// Checked when an account is added; loading the file does not apply it.
constexpr std::size_t kMaxOperators = 200;

struct Account {
  std::string role;  // viewer, editor, admin
  std::string hash;  // scrypt$N$r$p$<salt hex>$<hash hex>
};

// mu guards table and is held only briefly. editMu makes edits run one after another, from copy to
// swap, and also guards keepPending. Where both are needed, editMu is taken first; the opposite
// order could deadlock.
struct Operators {
  std::shared_mutex mu;
  // std::less<> lets find take a string_view without building a string. The map's order is also
  // the order of the file and of the listing.
  std::map<std::string, Account, std::less<>> table;
  std::mutex editMu;
  bool keepPending = false;  // the file at start was damaged: kept as .bak before the first save
};

Operators& ops() {
  static Operators o;
  return o;
}

std::string filePath() { return files::joinPath(pluginDir(), "operators.json"); }

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Also serves as the check that a role is valid. On an unknown role, out is left untouched.
bool roleRight(std::string_view role, Right& out) {
  if (role == "viewer") out = Right::Read;
  else if (role == "editor") out = Right::Edit;
  else if (role == "admin") out = Right::Admin;
  else return false;
  return true;
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char h[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += h[p[i] >> 4];
    out += h[p[i] & 15];
  }
  return out;
}

// Takes lower-case digits only, as hex writes them: "af" gives 10 * 16 + 15 = 175. On false, out
// may hold the bytes decoded so far.
bool unhex(std::string_view s, std::string& out) {
  if (s.size() % 2) return false;
  out.clear();
  auto v = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int a = v(s[i]), b = v(s[i + 1]);
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
  }
  return true;
}

bool scrypt(std::string_view pass, std::string_view salt, unsigned char out[kHash]) {
  // scrypt needs about 128 * N * r bytes, here 128 * 16384 * 8 = 16 MiB. The 64 MiB limit leaves
  // room for that; OpenSSL fails the call when the parameters need more than the limit.
  return EVP_PBE_scrypt(pass.data(), pass.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), kN,
                        kR, kP, 64u << 20, out, kHash) == 1;
}

// The stored form of a password: a fresh salt and its scrypt hash.
bool hashPassword(std::string_view pass, std::string& out) {
  unsigned char salt[kSalt];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it already has. Any other error fails the whole hash rather than using a partly
  // filled salt.
  while (got < sizeof salt) {
    const ssize_t r = ::getrandom(salt + got, sizeof salt - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  unsigned char h[kHash];
  if (!scrypt(pass, std::string_view(reinterpret_cast<const char*>(salt), sizeof salt), h)) return false;
  // The result is 114 characters: 17 for "scrypt$16384$8$1$", 32 for the salt, one "$" and 64 for
  // the hash.
  out = "scrypt$" + std::to_string(kN) + "$" + std::to_string(kR) + "$" + std::to_string(kP) + "$" + hex(salt, kSalt) +
        "$" + hex(h, kHash);
  OPENSSL_cleanse(h, sizeof h);
  return true;
}

// The salt and hash of a stored form of this program's parameters.
bool hashParts(std::string_view stored, std::string& salt, std::string& hash) {
  // The parameters must equal the constants above, because scrypt() uses those and not the stored
  // ones. Changing a constant therefore makes every hash already in the file unreadable, and
  // loading skips those accounts.
  const std::string head = "scrypt$" + std::to_string(kN) + "$" + std::to_string(kR) + "$" + std::to_string(kP) + "$";
  if (!stored.starts_with(head)) return false;
  std::string_view rest = stored.substr(head.size());
  const std::size_t d = rest.find('$');
  if (d == std::string_view::npos) return false;
  // A salt of another length is accepted from 8 bytes up, but the hash must be exactly kHash
  // bytes, since passwordMatches compares that many. A further "$" ends up in the hash part and
  // fails unhex.
  return unhex(rest.substr(0, d), salt) && salt.size() >= 8 && unhex(rest.substr(d + 1), hash) && hash.size() == kHash;
}

bool passwordMatches(std::string_view pass, std::string_view stored) {
  std::string salt, want;
  const bool usable = hashParts(stored, salt, want);
  if (!usable) {
    // The same work as a real check, so that the time tells nothing.
    salt.assign(kSalt, '\0');
    // Gives the comparison below its full kHash bytes to read, whatever hashParts left in want.
    want.assign(kHash, '\0');
  }
  unsigned char h[kHash];
  if (!scrypt(pass, salt, h)) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  const bool same = CRYPTO_memcmp(h, want.data(), kHash) == 0;
  OPENSSL_cleanse(h, sizeof h);
  // Without usable, a match against the filler values would count as a sign-in.
  return usable && same;
}

// One entry "name": {"role":..,"password":..}; false with the reason.
bool accountFrom(std::string_view name, const json::Node& v, Account& a, std::string& why) {
  Right r;
  std::string salt, hash;
  if (!validName(name)) why = "not an account name (1 to 64 of A-Z a-z 0-9 _ -)";
  else if (v.kind != json::Kind::Object) why = "not an object";
  else {
    // Unknown members are ignored, and one of the wrong type is passed over as if absent. When a
    // member is repeated, the last string value wins.
    for (const auto& [k, m] : v.members) {
      if (k == "role" && m.kind == json::Kind::String) a.role = m.text;
      if (k == "password" && m.kind == json::Kind::String) a.hash = m.text;
    }
    if (!roleRight(a.role, r)) why = "role is not viewer, editor or admin";
    else if (!hashParts(a.hash, salt, hash)) why = "password is not an scrypt hash of this program";
    else return true;
  }
  return false;
}

// Each account must stay on a line of its own: readOperators recovers a file that no longer
// decodes line by line, and an entry spread over several lines would be lost.
std::string fileBytes(const std::map<std::string, Account, std::less<>>& t) {
  std::string out = "{\n  \"operators\": {";
  bool first = true;
  for (const auto& [name, a] : t) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    json::appendQuoted(out, name);
    out += ": {\"role\": ";
    json::appendQuoted(out, a.role);
    out += ", \"password\": ";
    json::appendQuoted(out, a.hash);
    out += "}";
  }
  // An empty table closes its braces on the same line, giving "operators": {}.
  out += first ? "}\n}\n" : "\n  }\n}\n";
  return out;
}

// Call with editMu held, as it reads and clears keepPending. Returns an empty string on success,
// else the error. If the damaged file cannot be kept, nothing is written and the flag stays set,
// so the next save tries again.
std::string save(const std::map<std::string, Account, std::less<>>& t) {
  Operators& o = ops();
  const std::string path = filePath();
  if (o.keepPending) {
    files::KeepResult k = files::keepAsBak(path);
    if (!k.error.empty()) return k.error;
    if (!k.copy.empty()) logWarning("kept damaged " + path + " as " + k.copy + " before overwriting it");
    o.keepPending = false;
  }
  return files::writeFileAtomic(path, fileBytes(t), 0600);
}

}  // namespace

OperatorsRead readOperators(std::string_view data) {
  OperatorsRead out;
  // Shared by both ways of reading, so a recovered line passes the same checks as an entry of a
  // whole file. A refused entry marks the file damaged and leaves a note with its name and the
  // reason.
  auto take = [&](std::string_view name, const json::Node& v, const std::string& where) {
    Account a;
    std::string why;
    if (accountFrom(name, v, a, why)) {
      out.accounts.emplace_back(std::string(name), a.role, a.hash);
    } else {
      out.damaged = true;
      out.notes.push_back(where + "account " + quote(name) + ": " + why + "; skipped it");
    }
  };
  json::Node root;
  if (json::parseWhole(files::skipBom(data), root)) {
    const json::Node* list = nullptr;
    if (root.kind == json::Kind::Object)
      for (const auto& [k, v] : root.members)
        if (k == "operators") list = &v;
    // The JSON is whole but holds no account list: marking it damaged makes loadOperators have the
    // file kept before a save replaces it.
    if (!list || list->kind != json::Kind::Object) {
      out.damaged = true;
      out.notes.push_back("no \"operators\" object");
      return out;
    }
    for (const auto& [name, v] : list->members) take(name, v, "");
    return out;
  }
  // Does not decode: each line that is one whole entry, as the file is written.
  out.damaged = true;
  json::salvageMemberLines(
      data, "operators",
      [&](const std::string& name, const json::Node& v, std::size_t line) {
        take(name, v, "line " + std::to_string(line) + ": ");
      },
      [&](std::size_t line) { out.notes.push_back("line " + std::to_string(line) + ": not a whole entry; skipped it"); });
  return out;
}

// right is written only when the name is known, the password matches and the role is valid;
// otherwise the caller's value stands.
bool operatorSignIn(std::string_view name, std::string_view password, Right& right) {
  Account a;
  bool known = false;
  {
    std::shared_lock lock(ops().mu);
    auto it = ops().table.find(name);
    if (it != ops().table.end()) {
      // A copy, so that the slow hash runs without the lock and an edit meanwhile cannot pull the
      // entry away.
      a = it->second;
      known = true;
    }
  }
  // An unknown name is hashed too, against no stored form, so it takes as long as a wrong
  // password.
  const bool ok = passwordMatches(password, known ? std::string_view(a.hash) : std::string_view());
  return known && ok && roleRight(a.role, right);
}

std::size_t operatorCount() {
  std::shared_lock lock(ops().mu);
  return ops().table.size();
}

}  // namespace console_detail

using namespace console_detail;

void loadOperators() {
  Operators& o = ops();
  std::lock_guard edit(o.editMu);
  const std::string path = filePath();
  files::ReadOptions opt;
  opt.text = true;
  files::ReadResult r = files::readWholeFile(path, opt);
  // No file simply means no operator accounts yet, so there is nothing to warn about.
  if (!r.ok && r.missing) return;
  if (!r.ok && !r.damaged) {
    logWarning("operators: cannot read " + path + " (" + r.error + "); only the built-in account signs in");
    return;
  }
  OperatorsRead c = readOperators(r.data);
  std::map<std::string, Account, std::less<>> t;
  for (auto& [name, role, hash] : c.accounts) t[name] = Account{role, hash};
  if (r.damaged || c.damaged) {
    o.keepPending = true;
    logWarning("operators: " + path + " is damaged; " + std::to_string(t.size()) +
               " whole accounts read from it; it is kept as .bak before the next save");
    for (const std::string& n : c.notes) logWarning("operators: " + path + ": " + n);
  }
  // The new table is built before the lock is taken, so sign-ins wait only for the swap. The lock,
  // declared after t, is released before the old entries are freed.
  std::unique_lock lock(o.mu);
  o.table.swap(t);
}

// Gives names and roles only; the password hashes stay out of the reply.
void handleAPIOperators(const Request&, Response& w) {
  json::Array items;
  {
    std::shared_lock lock(ops().mu);
    for (const auto& [name, a] : ops().table) items.push_back(json::record({{"name", name}, {"role", a.role}}));
  }
  send(w, json::map({{"operators", std::move(items)}}));
}

namespace {

struct OperatorBody {
  std::string name, password, role;
};

// Checks what the three edits have in common and reports the first failure through c. A field that
// is not needed may be empty, but one that is given must still be valid.
bool readBody(const Request& r, Change& c, OperatorBody& b, bool needPassword, bool needRole) {
  const bool decoded = json::decodeStringFields(r.body, {{"name", &b.name}, {"password", &b.password}, {"role", &b.role}});
  b.name = trimSpace(b.name);
  // Recorded before the checks, so a refused change carries the name and role as well.
  c.field("name", b.name);
  if (!b.role.empty()) c.field("role", b.role);
  Right right;
  if (!decoded) c.fail("Invalid JSON");
  else if (!validName(b.name)) c.fail("Invalid account name (1 to 64 of A-Z a-z 0-9 _ -)");
  else if (b.name == getEnv("PLUGIN_USER")) c.fail("That name is the built-in account's");
  else if ((needRole || !b.role.empty()) && !roleRight(b.role, right)) c.fail("Invalid role (viewer, editor or admin)");
  else if ((needPassword || !b.password.empty()) && (b.password.size() < 8 || b.password.size() > 1024))
    c.fail("Password must be 8 to 1024 characters");
  else return true;
  return false;
}

}  // namespace

void handleAPIOperatorAdd(const Request& r, Change& c) {
  OperatorBody b;
  if (!readBody(r, c, b, true, true)) return;
  Account a{b.role, {}};
  // Hashed before editMu is taken, so other edits do not wait for it.
  if (!hashPassword(b.password, a.hash)) return c.fail("Could not hash the password");
  Operators& o = ops();
  std::lock_guard edit(o.editMu);
  // editMu is held from this copy to the swap, so no other edit can slip in between and be
  // overwritten.
  auto next = [&] {
    std::shared_lock lock(o.mu);
    return o.table;
  }();
  // Checked under editMu, so of two requests adding the same name at once the second is refused.
  if (next.contains(b.name)) return c.fail("Account already exists");
  if (next.size() >= kMaxOperators) return c.fail("At most 200 accounts can be kept");
  next[b.name] = a;
  if (const std::string err = save(next); !err.empty()) {
    logError("save " + filePath() + " failed (add account " + quote(b.name) + "): " + err);
    return c.fail("Could not save the accounts");
  }
  std::unique_lock lock(o.mu);
  o.table.swap(next);
  lock.unlock();
  c.succeed();
}

void handleAPIOperatorUpdate(const Request& r, Change& c) {
  OperatorBody b;
  if (!readBody(r, c, b, false, false)) return;
  if (b.password.empty() && b.role.empty()) return c.fail("Nothing to change (password or role)");
  std::string hash;
  if (!b.password.empty() && !hashPassword(b.password, hash)) return c.fail("Could not hash the password");
  if (!b.password.empty()) c.wordField("password", "changed");
  Operators& o = ops();
  std::lock_guard edit(o.editMu);
  auto next = [&] {
    std::shared_lock lock(o.mu);
    return o.table;
  }();
  auto it = next.find(b.name);
  if (it == next.end()) return c.fail("Unknown account");
  // Only what was given changes: a new role keeps the old hash, and a new password keeps the role.
  if (!b.role.empty()) it->second.role = b.role;
  if (!hash.empty()) it->second.hash = hash;
  if (const std::string err = save(next); !err.empty()) {
    logError("save " + filePath() + " failed (update account " + quote(b.name) + "): " + err);
    return c.fail("Could not save the accounts");
  }
  {
    std::unique_lock lock(o.mu);
    o.table.swap(next);
  }
  // Its sessions carry the old role or were opened with the old password.
  endSessionsOf(b.name);
  c.succeed();
}

void handleAPIOperatorRemove(const Request& r, Change& c) {
  OperatorBody b;
  if (!readBody(r, c, b, false, false)) return;
  Operators& o = ops();
  std::lock_guard edit(o.editMu);
  auto next = [&] {
    std::shared_lock lock(o.mu);
    return o.table;
  }();
  // erase returns how many entries it removed; 0 means the name is unknown, and the file is not
  // rewritten.
  if (!next.erase(b.name)) return c.fail("Unknown account");
  if (const std::string err = save(next); !err.empty()) {
    logError("save " + filePath() + " failed (remove account " + quote(b.name) + "): " + err);
    return c.fail("Could not save the accounts");
  }
  {
    std::unique_lock lock(o.mu);
    o.table.swap(next);
  }
  // A session got its right at sign-in, so removing the account does not end it by itself. editMu
  // is still held here, so the name cannot be added again before its sessions are gone.
  endSessionsOf(b.name);
  c.succeed();
}

// Clears memory only; the file on disk stays.
void resetOperatorsForTests() {
  std::lock_guard edit(ops().editMu);
  std::unique_lock lock(ops().mu);
  ops().table.clear();
  ops().keepPending = false;
}

}  // namespace orvane
