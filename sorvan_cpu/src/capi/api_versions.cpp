// Exported version store: write, read, list and delete snapshots of frames.
#include "sorvan.h"

#include "engine/versions/version_store.h"
#include "capi/helper.h"

using namespace sorvan;

// Returns 1 on success and -1 for any failure. A null frame or unusable text prints nothing; a
// failed write prints "[SorvaN TimeTravel] write error: <message>". max_versions is passed to
// write_version unchanged.
SORVAN_EXPORT int32_t sorvan_version_write(const sorvan_frame* frame, const char* store_dir, const char* tag,
                                           int32_t max_versions) noexcept {
  if (!frame) return static_cast<int32_t>(fail<Stage::VersionArgument>());
  auto store = c_str_to_string(store_dir);
  auto t = c_str_to_string(tag);
  // Both texts are converted before either is checked, so the single silent -1 does not say which
  // one was unusable.
  if (!store || !t) return static_cast<int32_t>(fail<Stage::VersionArgument>());
  if (Status s = write_version(*frame, *store, *t, max_versions); !s.ok())
    return static_cast<int32_t>(fail<Stage::VersionWrite>(s.error_value()));
  return 1;
}

SORVAN_EXPORT sorvan_frame* sorvan_version_read(const char* store_dir, const char* tag) noexcept {
  auto store = c_str_to_string(store_dir);
  if (!store) return fail<Stage::NullArgument>(store.error_value());
  auto t = c_str_to_string(tag);
  if (!t) return fail<Stage::NullArgument>(t.error_value());
  auto frame = read_version(*store, *t);
  if (!frame) return fail<Stage::VersionRead>(frame.error_value());
  return into_handle(std::move(frame).value());
}

// make_owned_string builds the returned string both for the list and for the "[]" fallback when
// listing fails. An unusable store_dir returns NULL instead of "[]".
SORVAN_EXPORT char* sorvan_version_list(const char* store_dir) noexcept {
  auto store = c_str_to_string(store_dir);
  if (!store) return fail<Stage::NullArgument>(store.error_value());
  auto text = list_versions(*store);
  if (!text) return make_owned_string(fail<Stage::VersionList>(text.error_value()));
  return make_owned_string(*text);
}

// Returns 1 after a successful delete. Returns -1 silently for unusable texts, and -1 with
// "[SorvaN TimeTravel] delete error: <message>" when the delete fails.
SORVAN_EXPORT int32_t sorvan_version_delete(const char* store_dir, const char* tag) noexcept {
  auto store = c_str_to_string(store_dir);
  auto t = c_str_to_string(tag);
  if (!store || !t) return static_cast<int32_t>(fail<Stage::VersionArgument>());
  if (Status s = delete_version(*store, *t); !s.ok())
    return static_cast<int32_t>(fail<Stage::VersionDelete>(s.error_value()));
  return 1;
}
