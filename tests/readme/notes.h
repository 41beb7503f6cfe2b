// What the guides' example resource, notes, takes from outside its route group: the stored
// note, its repository and its job kind. The tree has none of them; the examples of
// panel/internal/api/README.md and panel/internal/http/handler/README.md compile after this
// header, which also brings the includes their handler files leave out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "panel/internal/api/api.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/tx.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::types {

// Note is a stored note as the routes answer it (pkg/types/types.h).
struct Note {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Text;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &Note::ID), Field("account_id", &Note::AccountID),
                              Field("text", &Note::Text));
  }
};

}  // namespace vestrion::types

namespace vestrion::store {

// NewNote is a note to insert (panel/internal/store/notes.h).
struct NewNote {
  int64_t AccountID = 0;
  std::string Text;
};

// InsertNote stores a note within the unit of work that conn holds and answers its row.
base::Result<types::Note> InsertNote(sqlite::Conn& conn, const NewNote& in);

// NoteRepo reads and changes notes, one statement each.
class NoteRepo {
 public:
  base::Result<types::Note> GetNote(const base::Context& ctx, int64_t id);
  base::Result<types::Note> SetNoteText(const base::Context& ctx, int64_t id, std::string_view text);
  base::Result<void> DeleteNote(const base::Context& ctx, int64_t id);
};

}  // namespace vestrion::store

namespace vestrion::jobs {

// NoteJob is the payload of the note kinds: the note's row (kinds_notes.h).
struct NoteJob {
  int64_t NoteID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("note_id", &NoteJob::NoteID));
  }
};

// notes.write writes a note on the host.
struct NoteWrite {
  static constexpr std::string_view kName = "notes.write";
  using Payload = NoteJob;
};

}  // namespace vestrion::jobs

// The note repository is one more member of store::Repos. The examples reach it as
// deps.Repos.Notes: within the group's namespace, Deps and Repos are the real ones with that
// member added, so everything else the examples take from them is checked as it is.
namespace vestrion::api::notes {

struct Repos : store::Repos {
  store::NoteRepo& Notes;
};

struct Deps : api::Deps {
  notes::Repos& Repos;
};

}  // namespace vestrion::api::notes
