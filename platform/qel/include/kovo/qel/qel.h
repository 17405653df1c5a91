#pragma once
// Extension API: the C entry points that libraries write records with;
// applications read records through kovo/qel/Sink.h instead.
// The trace and log layer: C-callable entry points used by every library of
// the platform. A message handle is made by qel_trc_msg or qel_sds_fatal and
// consumed (freed) by exactly one qel_trc_log or qel_sds_log call.

#include "kovo/qel/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qel_message* qel_msg;

// Nonzero when trace records of `level` are wanted. Tracing is off unless the
// environment variable QEL_TRACE_LEVEL or kovo::qel::SetTraceLevel says so.
QEL_API int trace_enabled(int level);
QEL_API qel_msg qel_trc_msg(const char* text);
QEL_API void qel_trc_log(const char* file, int line, const char* function, const char* component,
                         qel_msg message);

// Severity: 1 fatal, 2 error, 3 warning, 4 info. A fatal entry never ends the
// process: it is written and the caller carries on.
QEL_API qel_msg qel_sds_fatal(int severity, int code, const char* text);
QEL_API void qel_sds_log(const char* file, int line, const char* function, const char* component,
                         qel_msg message);

#ifdef __cplusplus
}
#endif
