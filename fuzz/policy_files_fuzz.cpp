// Fuzz target for the readers of the three policy files, as the service reads
// them at start and at a reload: any bytes must be read without a crash, what
// is read must keep the stored invariants, and the written forms must read
// back to the same collections.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/base/json.h"
#include "plugin/policy/policy_testing.h"
#include "plugin/base/text.h"

namespace pd = orvane::policy_detail;

namespace {

bool validText(std::string_view s) {
  std::string out;
  orvane::json::appendQuoted(out, s);
  return out.find("\\ufffd") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The block list: sorted, unique, trimmed, never empty or a comment.
  pd::BlockedContent blocked = pd::readBlockedContent(text);
  for (std::size_t i = 0; i < blocked.names.size(); ++i) {
    std::string_view name = blocked.names[i].name;
    if (name.empty() || name[0] == '#' || orvane::trimSpace(name) != name) std::abort();
    if (i > 0 && !(blocked.names[i - 1].name < name)) std::abort();
  }
  if (blocked.unreadJson == blocked.parseError.empty()) std::abort();  // a failure has its reason

  // Read a piece at a time (as a file is read), the content gives the same
  // list, and the JSON form that decodes is never sent back for a whole read.
  const std::size_t step = size % 13 + 1;
  auto pieces = [&]() -> pd::NextPiece {
    return [text, step, at = std::size_t(0)](std::string_view& piece) mutable {
      piece = text.substr(std::min(at, text.size()), step);
      at += piece.size();
      return true;
    };
  };
  pd::BlockedContent inPieces;
  const std::size_t lead = text.find_first_not_of(" \t\r\n");
  const bool jsonForm = lead != std::string_view::npos && text[lead] == '{' && !blocked.unreadJson;
  if (pd::readBlockedPieces(pieces(), size, inPieces)) {
    if (!jsonForm || inPieces.names.size() != blocked.names.size()) std::abort();
    for (std::size_t i = 0; i < blocked.names.size(); ++i) {
      if (inPieces.names.name(i) != blocked.names.name(i)) std::abort();
    }
  } else if (jsonForm) {
    std::abort();
  }

  // The expiry list: sorted, unique, trimmed; every date is the start of a
  // day whose text reads back to the same instant.
  pd::ExpiryContent expiry = pd::readExpiryContent(text);
  for (std::size_t i = 0; i < expiry.entries.size(); ++i) {
    const auto& e = expiry.entries[i];
    if (e.name.empty() || orvane::trimSpace(e.name) != e.name) std::abort();
    if (i > 0 && !(expiry.entries[i - 1].name < e.name)) std::abort();
    auto again = pd::expiryValueOf(pd::dateText(e.value.date()));
    if (!again || again->ymd != e.value.ymd) std::abort();
  }

  pd::ExpiryContent expiryInPieces;
  if (pd::readExpiryPieces(pieces(), size, expiryInPieces)) {
    if (expiry.unreadJson || expiryInPieces.entries.size() != expiry.entries.size()) std::abort();
    for (std::size_t i = 0; i < expiry.entries.size(); ++i) {
      const auto& a = expiryInPieces.entries[i];
      const auto& b = expiry.entries[i];
      if (a.name != b.name || a.value.ymd != b.value.ymd) std::abort();
    }
  }

  std::string err;
  std::optional<bool> flag = orvane::parsePluginSettings(text, &err);
  if (flag.has_value() == !err.empty()) std::abort();
  // What a damaged settings file keeps: any bytes are scanned without a fault.
  (void)pd::salvageAllowlistOnly(text);

  // Written forms read back unchanged (names with invalid UTF-8 are written
  // with U+FFFD, so only valid text must survive byte for byte).
  auto names = orvane::parseBlockedData(text);
  bool namesValid = true;
  for (const auto& n : names) namesValid = namesValid && validText(n);
  if (namesValid && orvane::parseBlockedData(orvane::blockedFileBytes(names)) != names) std::abort();

  auto dates = orvane::parseExpiryData(text);
  bool datesValid = true;
  for (const auto& [n, d] : dates) datesValid = datesValid && validText(n);
  if (datesValid && orvane::parseExpiryData(orvane::expiryFileBytes(dates)) != dates) std::abort();

  // A written file cut anywhere loses at most the names it cut into.
  if (namesValid && !names.empty()) {
    std::string bytes = orvane::blockedFileBytes(names);
    std::size_t cut = size % bytes.size();
    auto kept = orvane::parseBlockedData(std::string_view(bytes).substr(0, cut));
    for (const auto& n : kept) {
      if (!names.count(n)) std::abort();
    }
  }
  return 0;
}
