/* Frame exchange: frames published under dataset names by one process and
 * fetched by any process on the same machine over TCP (127.0.0.1 only).
 * Included by sorvan.h.
 *
 * A registered frame is encoded once as an Arrow IPC stream (Int64, Float64,
 * Boolean, Utf8, Date32, Timestamp in microseconds; Json as Utf8, Decimal as
 * Float64 holding its value; NULLs kept for every type) and every request for
 * its name is answered with those bytes. Each connection carries one request:
 * u32 name length (1..4096) and the name; the reply is a u64 payload length (0:
 * no such dataset) and the stream. A request and a reply must each move 1 KiB
 * (or what remains of them) over every window of SORVAN_FLIGHT_TIMEOUT_MS
 * (default 30000); at most 64 requests are answered at once and 1024
 * connections held open (past that, the one idle longest is closed). */
#ifndef SORVAN_EXCHANGE_H
#define SORVAN_EXCHANGE_H
SORVAN_C_BEGIN

/* Encodes the frame (borrowed) and stores it under the name, replacing what the
 * name held; needs no running server. 1 registered; -1 for a NULL or non-UTF-8
 * name or a NULL frame (silent) or an encoding failure (stderr line). */
SORVAN_API int32_t sorvan_flight_register(const char* name, const sorvan_frame* frame) SORVAN_NOEXCEPT;
/* Starts serving the registered datasets on 127.0.0.1:port (0 picks a free
 * port). 1 started; -1 when a server already runs or the port cannot be bound
 * (stderr line). A server that stops on a fatal accept failure prints a line
 * and counts as stopped. */
SORVAN_API int32_t sorvan_flight_start(uint16_t port) SORVAN_NOEXCEPT;
/* Stops the server: the listener closes, open connections end, and the call
 * returns once their threads are done, so the port is free again. Datasets
 * stay registered. Always 1. */
SORVAN_API int32_t sorvan_flight_stop(void) SORVAN_NOEXCEPT;
/* Fetches the dataset `name` from host:port and returns it as a new frame
 * (caller frees with sorvan_free_manager). NULL on failure: silent for a NULL or
 * non-UTF-8 argument, else one stderr line (connection, time-out, unknown
 * dataset, payload above the memory budget, stream that does not decode or is
 * followed by other bytes). */
SORVAN_API sorvan_frame* sorvan_flight_read(const char* host, uint16_t port, const char* name) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
