/*
 * Turns times into the store's text and back, and recognises a broken unique constraint by
 * SQLite's wording.
 */
#include "panel/internal/store/timetext.h"

#include "panel/internal/store/errors.h"

namespace vestrion::store {

std::string FormatTime(base::Time t) {
  return base::FormatStoreTime(t);
}

std::string NowText() {
  return FormatTime(base::Time::Now());
}

base::Result<base::Time> ParseTime(std::string_view text) {
  if (text.empty()) return base::Time();
  if (auto t = base::ParseRFC3339(text)) return *t;
  if (auto t = base::ParseDateTime(text)) return *t;
  return base::Errorf("store: parse time %q", text);
}

bool IsUniqueViolation(const base::Error& err) {
  // The text is searched anywhere because callers wrap errors with prefixes; an empty error gives
  // false.
  return err && err.Message().find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace vestrion::store
