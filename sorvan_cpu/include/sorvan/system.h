/* Engine and machine facts. Included by sorvan.h. */
#ifndef SORVAN_SYSTEM_H
#define SORVAN_SYSTEM_H
SORVAN_C_BEGIN

/* [thread-local] The memory profile as JSON text (derives it on first use). */
SORVAN_API const char* sorvan_get_system_report(void) SORVAN_NOEXCEPT;
/* Resident memory of this process in bytes; 0 when unknown. */
SORVAN_API int64_t sorvan_memory_usage(void) SORVAN_NOEXCEPT;
/* [thread-local] The engine's version text. */
SORVAN_API const char* sorvan_version(void) SORVAN_NOEXCEPT;
/* Prints a connection banner naming the sender; 1, or -1 for NULL/invalid text. */
SORVAN_API int64_t sorvan_legacy_ping(const char* sender) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
