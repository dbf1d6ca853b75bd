/* Cloud object stores: CSV and SRVN objects read into frames, frames stored
 * as SRVN objects. Included by sorvan.h.
 *
 * `url` selects the store by its lower-case prefix: s3://bucket/key (S3 and
 * S3-compatible stores), gs://bucket/key (Google Cloud Storage),
 * az://container/key (Azure Blob storage), file:///path (local files;
 * file://tmp/x also names /tmp/x). Empty key segments are dropped (a//b/ is
 * a/b). Any other URL fails with "Unsupported cloud URL scheme: '{url}'.
 * Supported: s3://, gs://, az://, file://".
 *
 * `options_json`: a JSON object; an empty or blank text is no options, a text
 * that is not JSON fails the call. Keys (a value of another JSON type is
 * ignored): max_retries (unsigned integer, default 10), retry_timeout_secs
 * (default 180: the deadline of the whole request, its retries and a GCS token
 * request included; 0 fails at once), low_speed_window_secs (default 30; 0
 * off: a transfer moving less than 1 KiB over such a window fails),
 * max_object_bytes (default the memory profile's budget: a larger object, or
 * one announced larger, fails the call), for s3:// access_key_id, secret_access_key, region,
 * endpoint, allow_http (true: plain HTTP endpoints allowed); for gs://
 * service_account_key_path, service_account_key (the key file's JSON text);
 * for az:// account_name, access_key. Requests that fail to connect or get a
 * 5xx answer are retried (backoff 100 ms doubling to 15 s); a 4xx fails at
 * once; the body of an error answer is read up to 64 KiB. Credentials otherwise come from the provider's environment
 * variables (AWS_*, GOOGLE_* / SERVICE_ACCOUNT, AZURE_*) and the AWS shared
 * credentials file; instance-metadata services are never asked. The base URL
 * of Google Cloud Storage is set by GOOGLE_STORAGE_ENDPOINT, that of Azure
 * Blob storage by AZURE_STORAGE_ENDPOINT (for emulators; plain HTTP needs
 * GOOGLE_ALLOW_HTTP=true / AZURE_ALLOW_HTTP=true).
 *
 * Each call moves the whole object in one request, staged in a private
 * temporary file without a name (O_TMPFILE, mode 0600), gone however the call
 * or the process ends. A failure prints one stderr line "[SorvaN Cloud CSV] ...",
 * "[SorvaN Cloud SRVN] ..." or "[SorvaN Cloud Write] ..."; secrets never
 * appear in it. */
#ifndef SORVAN_CLOUD_H
#define SORVAN_CLOUD_H
SORVAN_C_BEGIN

/* New frame (caller frees with sorvan_free_manager) of a CSV object.
 * `schema_json`: empty, blank or "{}" infers the schema, otherwise a frame
 * schema text; `csv_config_json`: empty for the defaults, otherwise CSV
 * reader options (missing keys default; a text that does not read as
 * options fails). A NULL or non-UTF-8 schema or configuration counts as
 * empty, such an options text as "{}". NULL on failure. */
SORVAN_API sorvan_frame* sorvan_cloud_read_csv(const char* url, const char* schema_json, const char* csv_config_json,
                                               const char* options_json) SORVAN_NOEXCEPT;
/* New frame of an SRVN object, read as sorvan_load_manager_srvn reads a file
 * (column types and NULLs kept). An object with no rows or no columns fails.
 * NULL on failure. */
SORVAN_API sorvan_frame* sorvan_cloud_read_srvn(const char* url, const char* options_json) SORVAN_NOEXCEPT;
/* Stores the frame as an SRVN object (the bytes sorvan's SRVN writer makes);
 * the caller keeps the frame. 1 stored; -1 NULL frame; -2 unusable url; -3
 * any other failure. */
SORVAN_API int64_t sorvan_cloud_write_srvn(const sorvan_frame* h, const char* url,
                                           const char* options_json) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
