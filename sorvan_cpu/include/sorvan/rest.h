/* REST: a frame read from one HTTP GET. Included by sorvan.h.
 *
 * `url` is http://host[:port][/path][?query] (an IPv6 host in brackets). The
 * request is HTTP/1.1 over plain TCP with "Connection: close" and
 * "Accept: application/json,text/csv"; there is no TLS (an https URL fails
 * after connecting, before anything is sent), no redirect, no retry and no
 * compression. The body (Content-Length, chunked or up to the close; at most
 * max_body_bytes) is read as a JSON array of objects, NDJSON
 * or CSV with a header line, chosen by the option "format", else by the
 * Content-Type, else by the path's extension, else JSON.
 *
 * `options` is JSON text (NULL or non-UTF-8 text counts as "{}"):
 *   timeout_ms  connect time-out in ms, and the window of a minimum rate:
 *               over any window of timeout_ms the exchange must move 1 KiB
 *               (or what remains of a body of known length), else it fails
 *               as a time-out (default 10000; 0 fails)
 *   max_body_bytes  the largest body held, in bytes (default 1073741824);
 *               a longer or longer-announced body fails the call
 *   headers     {"Name": "value", ...} extra request headers; a name that is
 *               not a token, a value holding CR, LF or NUL, and the names
 *               Host, Connection, Content-Length, Transfer-Encoding are refused
 *   format      "json", "ndjson" / "jsonl" or "csv" (any case)
 * Other keys are ignored. */
#ifndef SORVAN_REST_H
#define SORVAN_REST_H
SORVAN_C_BEGIN

/* New frame of one block (caller frees with sorvan_free_manager): one column
 * per distinct record key in order of first appearance, Utf8 when any record
 * holds text or a boolean under it, else Float64; a missing key or a null is a
 * NULL cell. NULL on failure: silent for a NULL or non-UTF-8 url, else the
 * line "[SorvaN REST] {reason}" on stderr (a URL in it is shown without its
 * query); a body without any record is a failure. */
SORVAN_API sorvan_frame* sorvan_read_rest(const char* url, const char* options) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
