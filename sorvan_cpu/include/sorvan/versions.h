/* The version store: snapshots of frames in a directory (VERSIONS.json, data/v0001_tag.bin).
 * Included by sorvan.h. */
#ifndef SORVAN_VERSIONS_H
#define SORVAN_VERSIONS_H
SORVAN_C_BEGIN

/* Stores frame (only read) in store_dir under tag, created with its parents when missing; an earlier
 * version with the same tag and the oldest beyond max_versions (below 1: 10) leave the store.
 * 1, or -1 on failure (one stderr line; none for NULL or non-UTF-8 arguments). */
SORVAN_API int32_t sorvan_version_write(const sorvan_frame* frame, const char* store_dir, const char* tag, int32_t max_versions) SORVAN_NOEXCEPT;
/* New frame of the version with this tag ("latest": the newest); NULL on failure (one stderr line). */
SORVAN_API sorvan_frame* sorvan_version_read(const char* store_dir, const char* tag) SORVAN_NOEXCEPT;
/* [owned] JSON array of the store's versions, oldest first ("[]" for no store or an unreadable index);
 * NULL only for an unusable argument. */
SORVAN_API char* sorvan_version_list(const char* store_dir) SORVAN_NOEXCEPT;
/* Removes the first version with this tag; 1, or -1 on failure (one stderr line). */
SORVAN_API int32_t sorvan_version_delete(const char* store_dir, const char* tag) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
