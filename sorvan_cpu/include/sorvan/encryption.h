/* Encrypted SRVN files: a whole frame in one file, chosen columns sealed with AES-256-GCM under a
 * key derived from a password with Argon2id. Files are written as "SRVNENC2", whose sealed columns
 * also authenticate the file's head and column index (an edited head or index fails to read);
 * "SRVNENC1" files, whose head is not authenticated, still read. Included by sorvan.h. */
#ifndef SORVAN_ENCRYPTION_H
#define SORVAN_ENCRYPTION_H
SORVAN_C_BEGIN

/* Writes the frame (borrowed) to `path`, sealing the columns named by `columns`, a JSON array of
 * column names (NULL: seal nothing; the key is then not derived). 1 written; -1 on failure: silent
 * for a NULL frame, path or password or one that is not UTF-8; otherwise one
 * "[SorvaN Encryption] write error: ..." line, e.g. when `columns` is not a JSON array of strings
 * or names a column the frame lacks. The file appears only when complete (an existing file is
 * replaced then); a failure leaves no file. */
SORVAN_API int32_t sorvan_write_srvn_encrypted(const sorvan_frame* h, const char* path, const char* columns,
                                               const char* password) SORVAN_NOEXCEPT;
/* New frame (caller frees with sorvan_free_manager) of one block read from an encrypted file; NULL on
 * failure: silent for a NULL or non-UTF-8 path or password, otherwise one
 * "[SorvaN Encryption] read error: ..." line (a wrong password on a sealed column reads
 * "Decryption failed — wrong password or corrupted data"). */
SORVAN_API sorvan_frame* sorvan_read_srvn_encrypted(const char* path, const char* password) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
